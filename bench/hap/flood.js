'use strict';
// A paired controller's pair verify and reads while clients without a
// pairing attack the server on loopback, and the owner's pair setup while
// other sockets hold it. Modes (default: verify-flood; "all" runs each):
//
//   verify-flood  pair-verify M1 over and over on 0, 4 and 16 connections,
//                 eight in flight on each, another for every answer
//   pipelined     64 connections from 64 addresses, each with 50 pipelined
//                 GET /accessories in flight (answered 470), one more for
//                 every answer, reconnecting when dropped
//   churn         256 loops that connect and close at once, sending nothing
//   rotating-m1   4 sockets from 4 addresses that each send a pair-setup M1
//                 once a second and never an M3, against an unpaired server
//
//   node flood.js BUILD/bench/hap/hap_bench_server [MODE]
//
// The attacking modes report verify plus one read on a new connection (10
// times; in pipelined and churn the controller waits 30 ms before its M3, as
// a phone does) and reads on one verified session (50); rotating-m1 the time
// the owner takes to pair, trying every 5 s. Targets: verify plus read under
// 2 s 10 times of 10, a read on a verified session under 1 s, pairing
// within 60 s. Attack traffic stays on 127.0.0.0/8 and stops with its mode
// (each attacker also ends itself after 3 minutes).
const { spawn, execSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const readline = require('readline');

const peers = process.env.KESTRUNE_PEERS_DIR || path.join(__dirname, '..', '..', 'tests', 'peers');
const { HttpClient } = require(path.join(peers, 'node_modules', 'hap-controller'));

// An attacker's source address: 127.0.0.2 onwards, the controller keeps 127.0.0.1.
function attackAddress(i) {
  return `127.0.0.${2 + (i % 240)}`;
}

function countAnswers(state, chunk, onAnswer) {
  state.text += chunk.toString('latin1');
  for (;;) {
    const head = state.text.indexOf('\r\n\r\n');
    if (head < 0) break;
    const length = Number((/content-length: *(\d+)/i.exec(state.text.slice(0, head)) || [0, 0])[1]);
    if (state.text.length < head + 4 + length) break;
    state.text = state.text.slice(head + 4 + length);
    onAnswer();
  }
}

const attacker = {
  // Pair-verify M1 on COUNT connections, eight in flight on each.
  '--flood'(port, count) {
    const key = Buffer.alloc(32, 0x5a);
    const body = Buffer.concat([Buffer.from([0x06, 0x01, 0x01, 0x03, 0x20]), key]);
    const request = Buffer.concat([
      Buffer.from(`POST /pair-verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: ${body.length}\r\n\r\n`),
      body,
    ]);
    let answers = 0;
    for (let i = 0; i < count; i++) {
      const socket = net.connect(port, '127.0.0.1', () => {
        for (let k = 0; k < 8; k++) socket.write(request);
      });
      const state = { text: '' };
      socket.on('data', (chunk) => countAnswers(state, chunk, () => {
        answers++;
        socket.write(request);
      }));
      socket.on('error', () => {});
    }
    return () => answers;
  },
  // GET /accessories, 50 in flight per connection, one address each.
  '--pipelined'(port, count) {
    const request = Buffer.from('GET /accessories HTTP/1.1\r\nHost: x\r\n\r\n');
    let answers = 0;
    const open = (i) => {
      const socket = net.connect({ port, host: '127.0.0.1', localAddress: attackAddress(i) }, () => {
        socket.write(Buffer.concat(Array(50).fill(request)));
      });
      const state = { text: '' };
      socket.on('data', (chunk) => countAnswers(state, chunk, () => {
        answers++;
        socket.write(request);
      }));
      socket.on('error', () => {});
      socket.on('close', () => setTimeout(() => open(i), 10));
    };
    for (let i = 0; i < count; i++) open(i);
    return () => answers;
  },
  // Loops that connect and close at once.
  '--churn'(port, count) {
    let connections = 0;
    const loop = (i) => {
      const socket = net.connect({ port, host: '127.0.0.1', localAddress: attackAddress(i) }, () => {
        connections++;
        socket.destroy();
      });
      socket.on('error', () => {});
      socket.on('close', () => setImmediate(() => loop(i)));
    };
    for (let i = 0; i < count; i++) loop(i);
    return () => connections;
  },
  // A pair-setup M1 once a second on each socket, never an M3.
  '--rotating'(port, count) {
    const body = Buffer.from([0x06, 0x01, 0x01, 0x00, 0x01, 0x00]);
    const request = Buffer.concat([
      Buffer.from(`POST /pair-setup HTTP/1.1\r\nHost: x\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: ${body.length}\r\n\r\n`),
      body,
    ]);
    let answers = 0;
    const sockets = [];
    const open = (i) => {
      const socket = net.connect({ port, host: '127.0.0.1', localAddress: attackAddress(i) });
      const state = { text: '' };
      socket.on('data', (chunk) => countAnswers(state, chunk, () => answers++));
      socket.on('error', () => {});
      socket.on('close', () => setTimeout(() => { sockets[i] = open(i); }, 100));
      return socket;
    };
    for (let i = 0; i < count; i++) sockets[i] = open(i);
    setInterval(() => sockets.forEach((s) => s.writable && s.write(request)), 1000);
    return () => answers;
  },
};

if (attacker[process.argv[2]]) {
  // The attacking side, in its own process so its traffic does not share the
  // measuring client's event loop.
  const read = attacker[process.argv[2]](Number(process.argv[3]), Number(process.argv[4]));
  setInterval(() => process.stdout.write(`${read()}\n`), 1000);
  setTimeout(() => process.exit(0), 180000);
  return;
}

const serverPath = process.argv[2];
// Every process started here ends with this one.
const children = [];
process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));
const mode = process.argv[3] || 'verify-flood';

// A fresh server: its port, device id, setup code and a temperature's aid.iid.
async function startServer() {
  const server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(server);
  const lines = readline.createInterface({ input: server.stdout });
  const [, port, deviceId, pin, characteristic] = await new Promise((resolve) => lines.on('line', (line) => {
    if (line.startsWith('READY ')) resolve(line.split(' '));
  }));
  return {
    port: Number(port), deviceId, pin, characteristic,
    stop() {
      server.stdin.write('quit\n');
      setTimeout(() => server.kill('SIGKILL'), 2000).unref();
    },
  };
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { medianMs: sorted[Math.floor(sorted.length / 2)], maxMs: sorted[sorted.length - 1] };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The time `body` takes, or null when it fails or takes longer than `limitMs`.
async function timed(body, limitMs = 10000) {
  const start = process.hrtime.bigint();
  const outcome = await Promise.race([body().then(() => true, () => false), sleep(limitMs).then(() => false)]);
  return outcome ? Number(process.hrtime.bigint() - start) / 1e6 : null;
}

function startAttack(flag, port, count) {
  const child = spawn(process.execPath, [__filename, flag, String(port), String(count)], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  const perSecond = [];
  let last = 0;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    perSecond.push(Number(line) - last);
    last = Number(line);
  });
  return {
    stop() {
      child.kill('SIGKILL');
      return perSecond.length ? [...perSecond].sort((a, b) => a - b)[Math.floor(perSecond.length / 2)] : 0;
    },
  };
}

// A paired controller: 10 × (new connection, pair verify, one read), then
// 50 reads on one verified session.
async function measureController(s, pairing, m3DelayMs) {
  const verifyAndRead = [];
  let failed = 0;
  for (let i = 0; i < 10; i++) {
    const c = new HttpClient(s.deviceId, '127.0.0.1', s.port, pairing);
    if (m3DelayMs) {
      const buildM3 = c.pairingProtocol.buildPairVerifyM3.bind(c.pairingProtocol);
      c.pairingProtocol.buildPairVerifyM3 = async () => {
        await sleep(m3DelayMs);
        return buildM3();
      };
    }
    const ms = await timed(() => c.getCharacteristics([s.characteristic]));
    if (ms === null) failed++;
    else verifyAndRead.push(ms);
    c.close().catch(() => {});
  }
  const session = new HttpClient(s.deviceId, '127.0.0.1', s.port, pairing, { usePersistentConnections: true });
  const reads = [];
  if ((await timed(() => session.getCharacteristics([s.characteristic]))) !== null) {
    for (let i = 0; i < 50; i++) {
      const ms = await timed(() => session.getCharacteristics([s.characteristic]));
      if (ms !== null) reads.push(ms);
    }
  }
  session.closePersistentConnection();
  return {
    verifyPlusRead: { ...stats(verifyAndRead), within2s: verifyAndRead.filter((ms) => ms <= 2000).length, of: 10, failed },
    readOnVerifiedSession: reads.length ? stats(reads) : null,
  };
}

async function pairedServer() {
  const s = await startServer();
  const setup = new HttpClient(s.deviceId, '127.0.0.1', s.port);
  await setup.pairSetup(s.pin);
  const pairing = setup.getLongTermData();
  await setup.close();
  return { s, pairing };
}

const modes = {
  async 'verify-flood'() {
    const { s, pairing } = await pairedServer();
    const results = [];
    for (const size of [0, 4, 16]) {
      const attack = size > 0 ? startAttack('--flood', s.port, size) : null;
      if (attack) await sleep(2000); // the flood is running
      const measured = await measureController(s, pairing, 0);
      results.push({ floodingConnections: size, ...measured, floodAnswersPerSecond: attack ? attack.stop() : 0 });
    }
    s.stop();
    return results;
  },
  async pipelined() {
    const { s, pairing } = await pairedServer();
    const attack = startAttack('--pipelined', s.port, 64);
    await sleep(2000);
    const measured = await measureController(s, pairing, 30);
    const answersPerSecond = attack.stop();
    s.stop();
    return { pipeliningConnections: 64, requestsInFlightEach: 50, m3DelayMs: 30, ...measured, attackAnswersPerSecond: answersPerSecond };
  },
  async churn() {
    const { s, pairing } = await pairedServer();
    const attack = startAttack('--churn', s.port, 256);
    await sleep(2000);
    const measured = await measureController(s, pairing, 30);
    const connectionsPerSecond = attack.stop();
    s.stop();
    return { churningLoops: 256, m3DelayMs: 30, ...measured, attackConnectionsPerSecond: connectionsPerSecond };
  },
  async 'rotating-m1'() {
    const s = await startServer();
    const attack = startAttack('--rotating', s.port, 4);
    await sleep(3000); // the setup is held
    const start = process.hrtime.bigint();
    let attempts = 0;
    let pairedAfterMs = null;
    while (pairedAfterMs === null && Number(process.hrtime.bigint() - start) / 1e6 < 90000) {
      attempts++;
      const owner = new HttpClient(s.deviceId, '127.0.0.1', s.port);
      if ((await timed(() => owner.pairSetup(s.pin))) !== null) pairedAfterMs = Number(process.hrtime.bigint() - start) / 1e6;
      else await sleep(5000);
      owner.close().catch(() => {});
    }
    const answersPerSecond = attack.stop();
    s.stop();
    return { holdingSockets: 4, ownerAttempts: attempts, pairedAfterMs, within60s: pairedAfterMs !== null && pairedAfterMs <= 60000, attackAnswersPerSecond: answersPerSecond };
  },
};

async function main() {
  const chosen = mode === 'all' ? Object.keys(modes) : [mode];
  const results = {};
  for (const m of chosen) {
    if (!modes[m]) throw new Error(`unknown mode ${m}`);
    results[m] = await modes[m]();
  }
  process.stdout.write(JSON.stringify({ cores: os.cpus().length, uptime: execSync('uptime').toString().trim(), results }, null, 1) + '\n');
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
