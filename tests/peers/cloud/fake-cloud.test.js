'use strict';
// The fake cloud must itself be right before our client is tested against it:
// the public reference client signs in to it, refreshes and reads devices.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawn } = require('child_process');
const readline = require('readline');
const { CognitoUserPool, CognitoUser, AuthenticationDetails } =
  require(path.join(__dirname, '..', 'node_modules', 'amazon-cognito-identity-js'));

const poolId = 'us-east-1_Tz4KpXw2q';
const clientId = 'k7wq2n5v9x3c8r4t6y1p0m2z5b';
const users = [
  { email: 'ann@example.com', password: 'correct horse', userId: 'uid-ann', salt: 'a1b2c3d4e5f60718' },
  { email: 'bob@example.com', password: 'pässwörd', userId: 'uid-bob', salt: '0012ab34cd56ef78' },
  { email: 'cy@example.com', password: 'x', userId: 'uid-cy', salt: '00000f1e2d' },
];

function startCloud() {
  const child = spawn(process.execPath, [path.join(__dirname, 'fake-cloud.js'), JSON.stringify({
    poolId, clientId, users, devices: { abc: { Name: 'Hall' } }, states: { abc: { CorrectedTemp: 20 } },
  })], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve) => lines.once('line', (l) => resolve({ child, port: JSON.parse(l).port })));
}

function signIn(port, email, password) {
  const pool = new CognitoUserPool({ UserPoolId: poolId, ClientId: clientId,
                                     endpoint: `http://127.0.0.1:${port}/` });
  const user = new CognitoUser({ Username: email, Pool: pool });
  user.setAuthenticationFlowType('USER_SRP_AUTH');
  return new Promise((resolve) => {
    user.authenticateUser(new AuthenticationDetails({ Username: email, Password: password }), {
      onSuccess: (session) => resolve({ user, session }),
      onFailure: (err) => resolve({ err }),
    });
  });
}

test('the reference client signs in, refreshes and reads devices', async (t) => {
  const { child, port } = await startCloud();
  t.after(() => child.kill());
  for (const u of users) {
    const { err, user, session } = await signIn(port, u.email, u.password);
    assert.ifError(err);
    const idToken = session.getIdToken().getJwtToken();
    const res = await fetch(`http://127.0.0.1:${port}/devices`, { headers: { authorization: idToken } });
    assert.strictEqual(res.status, 200);
    assert.deepStrictEqual(await res.json(), { DevicesObj: { abc: { Name: 'Hall' } } });

    const refreshed = await new Promise((resolve) =>
      user.refreshSession(session.getRefreshToken(), (e, s) => resolve(e || s)));
    assert.ok(refreshed.getIdToken, String(refreshed.message));
    assert.notStrictEqual(refreshed.getIdToken().getJwtToken(), idToken);
  }
});

test('a wrong password is refused', async (t) => {
  const { child, port } = await startCloud();
  t.after(() => child.kill());
  const { err } = await signIn(port, users[0].email, 'wrong');
  assert.ok(err);
  assert.strictEqual(err.code, 'NotAuthorizedException');
});
