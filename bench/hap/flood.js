'use strict';
// A paired controller's pair verify and reads while clients without a
// pairing send pair-verify M1 over and over on 0, 4 and 16 connections.
// Each flooding connection keeps eight M1s in flight and sends another for
// every answer (a fixed 37-byte body: state 1 and an X25519 key).
//
//   node flood.js BUILD/bench/hap/hap_bench_server
//
// Reports per flood size: verify plus one read on a new connection (10
// times), reads on one verified session (50), and the M1 answers the flood
// got per second. Targets: verify plus read under 2 s, a read on a verified
// session under 1 s, with 4 and with 16 flooding connections.
const { spawn, execSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const readline = require('readline');

const peers = process.env.KESTRUNE_PEERS_DIR || path.join(__dirname, '..', '..', 'tests', 'peers');
const { HttpClient } = require(path.join(peers, 'node_modules', 'hap-controller'));

if (process.argv[2] === '--flood') {
  // The flooding side, in its own process so its traffic does not share the
  // measuring client's event loop.
  const [port, count] = [Number(process.argv[3]), Number(process.argv[4])];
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
    let text = '';
    socket.on('data', (chunk) => {
      text += chunk.toString('latin1');
      for (;;) {
        const head = text.indexOf('\r\n\r\n');
        if (head < 0) break;
        const length = Number((/content-length: *(\d+)/i.exec(text.slice(0, head)) || [0, 0])[1]);
        if (text.length < head + 4 + length) break;
        text = text.slice(head + 4 + length);
        answers++;
        socket.write(request);
      }
    });
    socket.on('error', () => {});
  }
  setInterval(() => process.stdout.write(`${answers}\n`), 1000);
  return;
}

const server = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const serverLines = readline.createInterface({ input: server.stdout });
const ready = new Promise((resolve) => serverLines.on('line', (line) => {
  if (line.startsWith('READY ')) resolve(line.split(' '));
}));

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { medianMs: sorted[Math.floor(sorted.length / 2)], maxMs: sorted[sorted.length - 1] };
}

async function timed(body) {
  const start = process.hrtime.bigint();
  await body();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
  const [, portText, deviceId, pin, characteristic] = await ready;
  const port = Number(portText);
  const setup = new HttpClient(deviceId, '127.0.0.1', port);
  await setup.pairSetup(pin);
  const pairing = setup.getLongTermData();
  await setup.close();

  const results = [];
  for (const size of [0, 4, 16]) {
    let flooder = null;
    let lastCount = 0;
    const counts = [];
    if (size > 0) {
      flooder = spawn(process.execPath, [__filename, '--flood', String(port), String(size)], { stdio: ['ignore', 'pipe', 'inherit'] });
      readline.createInterface({ input: flooder.stdout }).on('line', (line) => {
        counts.push(Number(line) - lastCount);
        lastCount = Number(line);
      });
      await new Promise((r) => setTimeout(r, 2000)); // the flood is running
    }
    const verifyAndRead = [];
    for (let i = 0; i < 10; i++) {
      const c = new HttpClient(deviceId, '127.0.0.1', port, pairing);
      verifyAndRead.push(await timed(() => c.getCharacteristics([characteristic])));
      await c.close();
    }
    const session = new HttpClient(deviceId, '127.0.0.1', port, pairing, { usePersistentConnections: true });
    await session.getCharacteristics([characteristic]); // verifies
    const reads = [];
    for (let i = 0; i < 50; i++) reads.push(await timed(() => session.getCharacteristics([characteristic])));
    session.closePersistentConnection();
    if (flooder) flooder.kill('SIGKILL');
    results.push({
      floodingConnections: size,
      verifyPlusRead: stats(verifyAndRead),
      readOnVerifiedSession: stats(reads),
      floodAnswersPerSecond: counts.length ? [...counts].sort((a, b) => a - b)[Math.floor(counts.length / 2)] : 0,
    });
  }
  server.stdin.write('quit\n');
  setTimeout(() => server.kill('SIGKILL'), 2000).unref();
  process.stdout.write(JSON.stringify({ cores: os.cpus().length, uptime: execSync('uptime').toString().trim(), results }, null, 1) + '\n');
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  server.kill('SIGKILL');
  process.exit(1);
});
