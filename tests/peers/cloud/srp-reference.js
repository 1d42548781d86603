'use strict';
// Runs the public reference SRP client (amazon-cognito-identity-js) on fixed
// inputs and prints the challenge responses it would send.
//
// stdin: a JSON array of cases
//   { aHex, poolId, clientId, email, password, challenge: { SRP_B, SALT, SECRET_BLOCK,
//     USER_ID_FOR_SRP }, timestamp }
// stdout: a JSON array, per case { srpA, responses } or { error }.
//
// The library draws its private key and reads the clock itself; both are
// replaced here so that its answer can be compared with ours byte for byte.
// Its network client is replaced by one that hands out the given challenge.

const path = require('path');
const lib = path.join(__dirname, '..', 'node_modules', 'amazon-cognito-identity-js', 'lib');
const { CognitoUserPool, CognitoUser, AuthenticationDetails } = require(path.join(lib, 'index.js'));
const AuthenticationHelper = require(path.join(lib, 'AuthenticationHelper.js')).default;
const DateHelper = require(path.join(lib, 'DateHelper.js')).default;
const BigInteger = require(path.join(lib, 'BigInteger.js')).default;

function runCase(c) {
  return new Promise((resolve) => {
    AuthenticationHelper.prototype.generateRandomSmallA = () => new BigInteger(c.aHex, 16);
    DateHelper.prototype.getNowString = () => c.timestamp;
    const pool = new CognitoUserPool({ UserPoolId: c.poolId, ClientId: c.clientId });
    let srpA = null;
    pool.client = {
      request(operation, params, callback) {
        if (operation === 'InitiateAuth') {
          srpA = params.AuthParameters.SRP_A;
          callback(null, { ChallengeName: 'PASSWORD_VERIFIER', ChallengeParameters: c.challenge });
        } else if (operation === 'RespondToAuthChallenge') {
          resolve({ srpA, responses: params.ChallengeResponses });
          callback(new Error('stop here'), null);
        } else {
          callback(new Error('unexpected ' + operation), null);
        }
      },
    };
    const user = new CognitoUser({ Username: c.email, Pool: pool });
    user.setAuthenticationFlowType('USER_SRP_AUTH');
    try {
      user.authenticateUser(new AuthenticationDetails({ Username: c.email, Password: c.password }), {
        onSuccess: () => resolve({ error: 'unexpected success' }),
        onFailure: (err) => { if (err.message !== 'stop here') resolve({ error: String(err.message) }); },
      });
    } catch (err) {
      resolve({ error: String(err.message) });
    }
  });
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', async () => {
  const out = [];
  for (const c of JSON.parse(input)) out.push(await runCase(c));
  process.stdout.write(JSON.stringify(out) + '\n');
});
