'use strict';
// One measured step of the hap-controller client, in its own process so the
// driver can kill it on a time-out (hap-controller retries an undecryptable
// frame forever). Prints one JSON line: the step's wall time and the client's
// own CPU time for the measured part.
//
//   node client.js STEP PORT DEVICE_ID PAIRING_FILE COUNT [ARG]
const fs = require('fs');
const path = require('path');

const peers = process.env.KESTRUNE_PEERS_DIR || path.join(__dirname, '..', '..', 'tests', 'peers');
const hc = path.join(peers, 'node_modules', 'hap-controller');
const { HttpClient } = require(hc);
const HttpConnection = require(path.join(hc, 'lib', 'transport', 'ip', 'http-connection')).default;

const [step, portText, deviceId, pairingFile, countText, arg] = process.argv.slice(2);
const port = Number(portText);
const count = Number(countText);

function pairing() {
  return JSON.parse(fs.readFileSync(pairingFile, 'utf8'));
}

function persistent() {
  return new HttpClient(deviceId, '127.0.0.1', port, pairing(), { usePersistentConnections: true });
}

async function measured(body) {
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  const extra = await body();
  const wallMs = Number(process.hrtime.bigint() - start) / 1e6;
  const used = process.cpuUsage(cpu);
  return { wallMs, clientCpuMs: (used.user + used.system) / 1000, ...extra };
}

function findCharacteristic(accessories, serviceType, characteristicType) {
  for (const a of accessories.accessories)
    for (const s of a.services)
      if (s.type.startsWith(serviceType))
        for (const c of s.characteristics)
          if (c.type.startsWith(characteristicType)) return `${a.aid}.${c.iid}`;
  throw new Error('characteristic not found');
}

async function main() {
  switch (step) {
    case 'pair': {
      const c = new HttpClient(deviceId, '127.0.0.1', port);
      const r = await measured(async () => { await c.pairSetup(arg); });
      fs.writeFileSync(pairingFile, JSON.stringify(c.getLongTermData()));
      return r;
    }
    case 'verify': {
      const c = new HttpClient(deviceId, '127.0.0.1', port, pairing());
      return measured(async () => {
        for (let i = 0; i < count; i++) {
          const connection = new HttpConnection('127.0.0.1', port);
          await c._pairVerify(connection);
          connection.close();
        }
      });
    }
    case 'accessories': {
      const c = persistent();
      let bytes = JSON.stringify(await c.getAccessories()).length; // verifies the connection
      const r = await measured(async () => {
        for (let i = 0; i < count; i++) await c.getAccessories();
      });
      c.closePersistentConnection();
      return { ...r, bytes };
    }
    case 'reads': {
      const c = persistent();
      await c.getCharacteristics([arg]);
      const r = await measured(async () => {
        for (let i = 0; i < count; i++) await c.getCharacteristics([arg]);
      });
      c.closePersistentConnection();
      return r;
    }
    case 'writes': {
      const c = persistent();
      const brightness = findCharacteristic(await c.getAccessories(), '00000043', '00000008');
      const r = await measured(async () => {
        for (let i = 0; i < count; i++) await c.setCharacteristics({ [brightness]: i % 100 });
      });
      c.closePersistentConnection();
      return r;
    }
    case 'events': {
      // Prints "subscribed", then "EVENT <monotonic ns>" per event.
      const c = new HttpClient(deviceId, '127.0.0.1', port, pairing());
      let seen = 0;
      const cpu = process.cpuUsage();
      return new Promise((resolve) => {
        c.on('event', () => {
          process.stdout.write(`EVENT ${process.hrtime.bigint()}\n`);
          if (++seen === count) {
            const used = process.cpuUsage(cpu);
            resolve({ clientCpuMs: (used.user + used.system) / 1000 });
          }
        });
        c.subscribeCharacteristics([arg]).then(() => process.stdout.write('subscribed\n'));
      });
    }
    default:
      throw new Error(`unknown step ${step}`);
  }
}

main().then(
  (r) => {
    process.stdout.write(JSON.stringify(r) + '\n');
    process.exit(0);
  },
  (e) => {
    process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + '\n');
    process.exit(1);
  },
);
