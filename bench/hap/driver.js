'use strict';
// Runs one server (ours or hap-nodejs) and measures it with the hap-controller
// client, one step per child process, each killed on a time-out. Reports, per
// step, the wall time, the client's CPU time and the server's CPU time (from
// /proc), then the event latency and the server's peak resident memory.
//
//   node driver.js kestrune  BUILD/bench/hap/hap_bench_server
//   node driver.js hap-nodejs node bench/hap/hap-nodejs-server.js
// Run it inside tests/sandbox/isolated (hap-nodejs advertises over mDNS).
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const [name, ...command] = process.argv.slice(2);
const clientScript = path.join(__dirname, 'client.js');
const pairingFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'hap-bench-')), 'pairing.json');

// CPU time of all the server's threads, in nanosecond resolution.
function serverCpuMs(pid) {
  let ns = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch (e) {
      // the thread ended meanwhile
    }
  }
  return ns / 1e6;
}

function peakRssKb(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

function lines(stream) {
  const queue = [];
  const waiters = [];
  readline.createInterface({ input: stream }).on('line', (line) => {
    if (waiters.length) waiters.shift()(line);
    else queue.push(line);
  });
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r)));
}

function withTimeout(promise, ms, child) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error('step timed out'));
      }, ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function main() {
  const server = spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  const anyServerLine = lines(server.stdout);
  // Skips the server's diagnostic lines.
  const serverLine = async (prefix) => {
    for (;;) {
      const line = await anyServerLine();
      if (line.startsWith(prefix)) return line;
    }
  };
  const ready = (await withTimeout(serverLine('READY '), 30000, server)).split(' ');
  const [, port, deviceId, pin, temperature] = ready;
  const results = {};

  async function step(stepName, count, arg, interact) {
    const before = serverCpuMs(server.pid);
    const child = spawn(process.execPath, [clientScript, stepName, port, deviceId, pairingFile, String(count), arg || ''],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const childLine = lines(child.stdout);
    const run = (async () => {
      if (interact) await interact(childLine);
      const r = JSON.parse(await childLine());
      if (r.error) throw new Error(`${stepName}: ${r.error}`);
      return r;
    })();
    const r = await withTimeout(run, 120000, child);
    r.serverCpuMs = serverCpuMs(server.pid) - before;
    r.count = count;
    results[stepName] = r;
  }

  await step('pair', 1, pin);
  await step('verify', 20);
  await step('accessories', 20);
  await step('reads', 1000, temperature);
  await step('writes', 100);
  const latencies = [];
  await step('events', 50, temperature, async (childLine) => {
    if ((await childLine()) !== 'subscribed') throw new Error('no subscription');
    for (let i = 0; i < 50; i++) {
      server.stdin.write(`set ${(i % 2 ? 20 : 21) + i / 100}\n`);
      const set = BigInt((await serverLine('SET ')).split(' ')[1]);
      const event = BigInt((await childLine()).split(' ')[1]);
      latencies.push(Number(event - set) / 1e6);
    }
  });
  latencies.sort((a, b) => a - b);
  results.events.latencyMedianMs = latencies[Math.floor(latencies.length / 2)];
  results.events.latencyMaxMs = latencies[latencies.length - 1];
  results.peakRssKb = peakRssKb(server.pid);
  server.stdin.write('quit\n');
  setTimeout(() => server.kill('SIGKILL'), 2000).unref();
  process.stdout.write(JSON.stringify({ server: name, results }, null, 1) + '\n');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
