'use strict';
// One step of an independent HomeKit controller (npm hap-controller) against
// the accessory server. Each step runs in its own process so the caller can
// kill it on a time-out: hap-controller retries an undecryptable frame forever.
//
//   node controller-step.js STEP PORT DEVICE_ID PAIRING_FILE [ARG...]
//
// Prints one JSON line with the outcome (and "subscribed"/"written" progress
// lines for the event steps).
const fs = require('fs');
const net = require('net');
const path = require('path');

const peers = process.env.KESTRUNE_PEERS_DIR || path.join(__dirname, '..');
const hc = path.join(peers, 'node_modules', 'hap-controller');
const { HttpClient } = require(hc);
const HttpConnection = require(path.join(hc, 'lib', 'transport', 'ip', 'http-connection')).default;

const [step, portText, deviceId, pairingFile, ...args] = process.argv.slice(2);
const port = Number(portText);

function out(value) {
  process.stdout.write(JSON.stringify(value) + '\n');
}

function pairingData() {
  return JSON.parse(fs.readFileSync(pairingFile, 'utf8'));
}

function client(options) {
  return new HttpClient(deviceId, '127.0.0.1', port, pairingData(), options);
}

// A plain request without pair verify.
function rawRequest(method, url) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write(`${method} ${url} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n`);
    });
    let data = '';
    socket.on('data', (chunk) => {
      data += chunk.toString('latin1');
      const end = data.indexOf('\r\n\r\n');
      if (end >= 0) {
        const length = /content-length: *(\d+)/i.exec(data);
        const body = data.slice(end + 4);
        if (!length || body.length >= Number(length[1])) {
          socket.destroy();
          resolve({ status: Number(data.split(' ')[1]), body });
        }
      }
    });
    socket.on('error', reject);
  });
}

async function main() {
  switch (step) {
    case 'raw': {
      out(await rawRequest(args[0], args[1]));
      break;
    }
    case 'pair': {
      const c = new HttpClient(deviceId, '127.0.0.1', port);
      try {
        await c.pairSetup(args[0], args[1] === undefined ? undefined : Number(args[1]));
      } catch (e) {
        out({ paired: false, error: String(e && e.message ? e.message : e) });
        break;
      }
      fs.writeFileSync(pairingFile, JSON.stringify(c.getLongTermData()));
      out({ paired: true });
      await c.close();
      break;
    }
    case 'accessories': {
      const c = client();
      out(await c.getAccessories());
      await c.close();
      break;
    }
    case 'read': {
      const c = client();
      out(await c.getCharacteristics(args[0].split(','), { meta: true, perms: true, type: true, ev: true }));
      await c.close();
      break;
    }
    case 'write': {
      const c = client();
      out(await c.setCharacteristics({ [args[0]]: JSON.parse(args[1]) }));
      await c.close();
      break;
    }
    case 'subscribe': {
      // Waits for the first event after the subscription is in place.
      const c = client();
      c.on('event', async (ev) => {
        out(ev);
        process.exit(0);
      });
      await c.subscribeCharacteristics([args[0]]);
      out('subscribed');
      break;
    }
    case 'write-then-event': {
      // Subscribes and writes on one connection; prints the first event that
      // arrives after the write (the writer must not hear its own write).
      const c = client({ usePersistentConnections: true, subscriptionsUseSameConnection: true });
      c.on('event', (ev) => {
        out(ev);
        process.exit(0);
      });
      await c.subscribeCharacteristics([args[0]]);
      await c.setCharacteristics({ [args[0]]: JSON.parse(args[1]) });
      out('written');
      break;
    }
    case 'bad-frame': {
      // Verifies a connection, then sends a frame sealed with a wrong key:
      // the accessory must close the connection.
      const c = client();
      const connection = new HttpConnection('127.0.0.1', port);
      const keys = await c._pairVerify(connection);
      const wrong = Buffer.from(keys.ControllerToAccessoryKey);
      wrong[0] ^= 0xff;
      connection.setSessionKeys({ ...keys, ControllerToAccessoryKey: wrong });
      const closed = new Promise((resolve) => connection.once('disconnect', resolve));
      connection.get('/accessories').catch(() => {});
      await closed;
      out({ closed: true });
      break;
    }
    case 'add-pairing': {
      const c = client();
      await c.addPairing(args[0], Buffer.from(args[1], 'hex'), args[2] === 'admin');
      out({ added: true });
      await c.close();
      break;
    }
    case 'list-pairings': {
      const c = client();
      const tlv = await c.listPairings();
      out([...tlv.entries()].map(([type, value]) => [type, String(value)]));
      await c.close();
      break;
    }
    case 'remove-pairing': {
      const c = client();
      await c.removePairing(Buffer.from(args[0]));
      out({ removed: true });
      await c.close();
      break;
    }
    default:
      throw new Error(`unknown step ${step}`);
  }
}

main().then(
  () => {
    if (step !== 'subscribe' && step !== 'write-then-event') process.exit(0);
  },
  (e) => {
    out({ error: String(e && e.message ? e.message : e), status: e && e.statusCode });
    process.exit(1);
  },
);
