// Plays an npm hap-controller controller against the accessory's pairing
// handlers over standard input and output, one line per message:
//   out: "<endpoint> <request hex>"  (endpoint: setup, verify or pairings)
//   in:  "<response hex>"
// then "keys <controller-to-accessory hex> <accessory-to-controller hex>",
// "list <json>" and finally "done"; a refused step ends with
// "error <message>" and exit status 1.
//   node vectors-pairing.js <setup code>
'use strict';
const readline = require('readline');
const crypto = require('crypto');
const PairingProtocol = require('hap-controller/lib/protocol/pairing-protocol').default;
const { decodeBuffer } = require('hap-controller/lib/model/tlv');

const pin = process.argv[2];
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

async function exchange(endpoint, body) {
  process.stdout.write(`${endpoint} ${body.toString('hex')}\n`);
  const { value, done } = await lines.next();
  if (done) throw new Error('input closed');
  return Buffer.from(value.trim(), 'hex');
}

async function main() {
  const protocol = new PairingProtocol();
  const m2 = await protocol.parsePairSetupM2(await exchange('setup', await protocol.buildPairSetupM1()));
  await protocol.parsePairSetupM4(await exchange('setup', await protocol.buildPairSetupM3(m2, pin)));
  await protocol.parsePairSetupM6(await exchange('setup', await protocol.buildPairSetupM5()));

  await protocol.parsePairVerifyM2(await exchange('verify', await protocol.buildPairVerifyM1()));
  await protocol.parsePairVerifyM4(await exchange('verify', await protocol.buildPairVerifyM3()));
  const keys = protocol.getSessionKeys();
  process.stdout.write(`keys ${keys.ControllerToAccessoryKey.toString('hex')} ${keys.AccessoryToControllerKey.toString('hex')}\n`);

  const guestKey = crypto.randomBytes(32);
  await protocol.parseAddPairingM2(
    await exchange('pairings', await protocol.buildAddPairingM1('guest', guestKey, false)));
  const listed = decodeBuffer(await exchange('pairings', await protocol.buildListPairingsM1()));
  const all = (value) => (Array.isArray(value) ? value : [value]);
  const list = all(listed.get(1)).map((identifier, i) => ({
    identifier: identifier.toString(),
    publicKey: all(listed.get(3))[i].toString('hex'),
    permissions: all(listed.get(11))[i][0],
  }));
  process.stdout.write(`list ${JSON.stringify({ list, guestKey: guestKey.toString('hex') })}\n`);
  await protocol.parseRemovePairingM2(
    await exchange('pairings', await protocol.buildRemovePairingM1(Buffer.from('guest'))));
  process.stdout.write('done\n');
  process.exit(0);
}

main().catch((error) => {
  process.stdout.write(`error ${error.message}\n`);
  process.exit(1);
});
