'use strict';
// A stand-in for the thermostat cloud on loopback: the identity provider
// (user-pool sign-in with the server side of SRP-6a done for real, and token
// refresh) and the device API ("/devices", "/devices/state").
//
// Usage: node fake-cloud.js '<config JSON>'
//   { poolId, clientId, expiresIn, users: [{ email, password, userId, salt }],
//     devices: {...DevicesObj}, states: {...DeviceStatesObj} }
// Prints {"port": N} once it listens on 127.0.0.1 (port chosen by the system).
//
// Commands, one JSON object per line on stdin; each is answered by one line:
//   {"cmd":"script","answers":[{"match":"InitiateAuth"|"RespondToAuthChallenge"|"/devices"|...,
//        "status":400,"body":"..." or "bodyHex":"ff00" or "bodyRepeat":{"text":"x","count":9},
//        "hold":true}]}                                     next requests that match get these
//   {"cmd":"release"}                                   sends every held answer
//   {"cmd":"requests"}                                  {"requests":[...]} seen so far
//   {"cmd":"set", ...}                                  replaces devices / states / expiresIn
//   {"cmd":"revoke"}                                    forgets every issued token

const http = require('http');
const crypto = require('crypto');
const readline = require('readline');

const config = JSON.parse(process.argv[2] || '{}');
const poolId = config.poolId || 'us-east-1_Tz4KpXw2q';
const poolName = poolId.split('_').pop();
const clientId = config.clientId || 'k7wq2n5v9x3c8r4t6y1p0m2z5b';
let expiresIn = config.expiresIn ?? 3600;
let devices = config.devices || {};
let states = config.states || {};

// RFC 3526 3072-bit group, g = 2.
const N = BigInt('0x' +
  'FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD' +
  'EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED' +
  'EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F' +
  '83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B' +
  'E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510' +
  '15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7' +
  'ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C' +
  'BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF');
const g = 2n;

function modPow(base, exp, mod) {
  let result = 1n;
  base %= mod;
  while (exp > 0n) {
    if (exp & 1n) result = (result * base) % mod;
    exp >>= 1n;
    base = (base * base) % mod;
  }
  return result;
}

// SRP byte form: minimal big-endian bytes, a leading 00 when the top bit is set.
function pad(n) {
  let hex = n.toString(16);
  if (hex.length % 2) hex = '0' + hex;
  else if (/^[89a-f]/i.test(hex)) hex = '00' + hex;
  return Buffer.from(hex, 'hex');
}
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest();
const hmac = (key, buf) => crypto.createHmac('sha256', key).update(buf).digest();
const big = (buf) => BigInt('0x' + buf.toString('hex'));
const k = big(sha256(Buffer.concat([pad(N), pad(g)])));

function verifier(user) {
  const inner = sha256(Buffer.from(poolName + user.userId + ':' + user.password, 'utf8'));
  const x = big(sha256(Buffer.concat([pad(BigInt('0x' + user.salt)), inner])));
  return modPow(g, x, N);
}

const users = (config.users || []).map((u) => ({ ...u, v: verifier(u) }));
const challenges = new Map(); // secret block -> { user, A, b, B }
const idTokens = new Set();
const refreshTokens = new Set();
const requests = [];
let scripted = [];
let held = [];

function token(prefix) { return prefix + '.' + crypto.randomBytes(24).toString('base64url'); }

function reply(res, status, body) {
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/x-amz-json-1.1' });
  res.end(text);
}
const cognitoError = (res, type, message) => reply(res, 400, { __type: type, message });

function issueTokens(withRefresh) {
  const result = { IdToken: token('id'), AccessToken: token('access'), ExpiresIn: expiresIn,
                   TokenType: 'Bearer' };
  idTokens.add(result.IdToken);
  if (withRefresh) {
    result.RefreshToken = token('refresh');
    refreshTokens.add(result.RefreshToken);
  }
  return { AuthenticationResult: result };
}

function initiateAuth(req, body, res) {
  if (body.ClientId !== clientId) return cognitoError(res, 'ResourceNotFoundException', 'User pool client does not exist.');
  const p = body.AuthParameters || {};
  if (body.AuthFlow === 'REFRESH_TOKEN_AUTH') {
    if (!refreshTokens.has(p.REFRESH_TOKEN)) return cognitoError(res, 'NotAuthorizedException', 'Invalid Refresh Token');
    return reply(res, 200, issueTokens(false));
  }
  if (body.AuthFlow !== 'USER_SRP_AUTH') return cognitoError(res, 'InvalidParameterException', 'Unknown flow');
  const user = users.find((u) => u.email === p.USERNAME);
  if (!user) return cognitoError(res, 'UserNotFoundException', 'User does not exist.');
  if (!/^[0-9a-fA-F]+$/.test(p.SRP_A || '')) return cognitoError(res, 'InvalidParameterException', 'SRP_A');
  const A = BigInt('0x' + p.SRP_A);
  if (A % N === 0n) return cognitoError(res, 'InvalidParameterException', 'SRP_A');
  const b = big(crypto.randomBytes(32));
  const B = (k * user.v + modPow(g, b, N)) % N;
  const secretBlock = crypto.randomBytes(48).toString('base64');
  challenges.set(secretBlock, { user, A, b, B });
  reply(res, 200, {
    ChallengeName: 'PASSWORD_VERIFIER',
    ChallengeParameters: { SALT: user.salt, SRP_B: B.toString(16), SECRET_BLOCK: secretBlock,
                           USER_ID_FOR_SRP: user.userId, USERNAME: user.userId },
  });
}

function respondToAuthChallenge(req, body, res) {
  const r = body.ChallengeResponses || {};
  const c = challenges.get(r.PASSWORD_CLAIM_SECRET_BLOCK);
  if (body.ChallengeName !== 'PASSWORD_VERIFIER' || body.ClientId !== clientId || !c)
    return cognitoError(res, 'InvalidParameterException', 'Unknown challenge');
  challenges.delete(r.PASSWORD_CLAIM_SECRET_BLOCK);
  const u = big(sha256(Buffer.concat([pad(c.A), pad(c.B)])));
  const S = modPow((c.A * modPow(c.user.v, u, N)) % N, c.b, N);
  const prk = hmac(pad(u), pad(S));
  const key = hmac(prk, Buffer.concat([Buffer.from('Caldera Derived Key', 'utf8'), Buffer.from([1])])).subarray(0, 16);
  const message = Buffer.concat([Buffer.from(poolName, 'utf8'), Buffer.from(c.user.userId, 'utf8'),
                                 Buffer.from(r.PASSWORD_CLAIM_SECRET_BLOCK, 'base64'),
                                 Buffer.from(r.TIMESTAMP || '', 'utf8')]);
  const expected = hmac(key, message).toString('base64');
  const stampOk = /^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d? \d\d:\d\d:\d\d UTC \d{4}$/.test(r.TIMESTAMP || '');
  if (r.USERNAME !== c.user.userId || !stampOk || r.PASSWORD_CLAIM_SIGNATURE !== expected)
    return cognitoError(res, 'NotAuthorizedException', 'Incorrect username or password.');
  reply(res, 200, issueTokens(true));
}

function deviceApi(req, res) {
  if (!idTokens.has(req.headers.authorization)) return reply(res, 401, { message: 'Unauthorized' });
  if (req.url === '/devices') return reply(res, 200, { DevicesObj: devices });
  if (req.url === '/devices/state') return reply(res, 200, { DeviceStatesObj: states });
  reply(res, 404, { message: 'Not found' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    const target = (req.headers['x-amz-target'] || '').replace('AWSCognitoIdentityProviderService.', '');
    const name = req.method === 'POST' ? target : req.url;
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch (e) { body = { unparsable: raw }; }
    requests.push({ method: req.method, name, url: req.url, headers: req.headers, body });

    const i = scripted.findIndex((s) => s.match === name);
    if (i >= 0) {
      const s = scripted.splice(i, 1)[0];
      const body = s.bodyHex !== undefined ? Buffer.from(s.bodyHex, 'hex')
        : s.bodyRepeat ? s.bodyRepeat.text.repeat(s.bodyRepeat.count) : (s.body ?? '');
      const send = () => reply(res, s.status ?? 200, body);
      if (s.hold) held.push(send); else send();
      return;
    }
    if (req.method === 'POST' && req.url === '/') {
      if (req.headers['content-type'] !== 'application/x-amz-json-1.1')
        return cognitoError(res, 'InvalidParameterException', 'content type');
      if (target === 'InitiateAuth') return initiateAuth(req, body, res);
      if (target === 'RespondToAuthChallenge') return respondToAuthChallenge(req, body, res);
      return cognitoError(res, 'UnknownOperationException', target);
    }
    if (req.method === 'GET') return deviceApi(req, res);
    reply(res, 405, '');
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { process.stdout.write('{"error":"bad command"}\n'); return; }
  let out = { ok: true };
  if (cmd.cmd === 'script') scripted.push(...cmd.answers);
  else if (cmd.cmd === 'release') { const h = held; held = []; h.forEach((send) => send()); }
  else if (cmd.cmd === 'requests') out = { requests };
  else if (cmd.cmd === 'set') {
    if (cmd.devices) devices = cmd.devices;
    if (cmd.states) states = cmd.states;
    if (cmd.expiresIn !== undefined) expiresIn = cmd.expiresIn;
  } else if (cmd.cmd === 'revoke') { idTokens.clear(); refreshTokens.clear(); }
  else out = { error: 'unknown command' };
  process.stdout.write(JSON.stringify(out) + '\n');
});
rl.on('close', () => { server.close(); process.exit(0); });
