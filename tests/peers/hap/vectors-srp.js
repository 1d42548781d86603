// Computes an SRP-6a exchange with npm fast-srp-hap (the accessory protocol's
// parameters: 3072-bit group, g = 5, SHA-512) from fixed inputs, and prints
// every intermediate value as hex in one JSON object.
//   node vectors-srp.js <username> <password> <salt hex> <a hex> <b hex>
'use strict';
const { SRP, SrpClient, SrpServer } = require('fast-srp-hap');

const [username, password, saltHex, aHex, bHex] = process.argv.slice(2);
if (!bHex) {
  console.error('usage: vectors-srp.js username password salt a b');
  process.exit(2);
}
const params = SRP.params.hap;
const I = Buffer.from(username, 'utf8');
const P = Buffer.from(password, 'utf8');
const salt = Buffer.from(saltHex, 'hex');
const client = new SrpClient(params, salt, I, P, Buffer.from(aHex, 'hex'));
const server = new SrpServer(params, salt, I, P, Buffer.from(bHex, 'hex'));
const A = client.computeA();
server.setA(A);
client.setB(server.computeB());
const M1 = client.computeM1();
server.checkM1(M1);
const M2 = server.computeM2();
client.checkM2(M2);
const hex = (b) => Buffer.from(b).toString('hex');
process.stdout.write(JSON.stringify({
  v: hex(SRP.computeVerifier(params, salt, I, P)),
  A: hex(A),
  B: hex(server.computeB()),
  S: hex(server._S),
  K: hex(server.computeK()),
  M1: hex(M1),
  M2: hex(M2),
}) + '\n');
