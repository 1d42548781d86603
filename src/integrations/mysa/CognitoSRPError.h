#pragma once

#include <QString>

// Why the SRP challenge computation refused to answer.
enum class CognitoSRPError {
    missingChallenge, // a challenge parameter is absent, not a text, or not base64
    invalidChallenge, // B = 0, B = 0 mod N, or the scrambling parameter u = 0
    randomUnavailable, // the secure random source failed; no private key was made
    cryptoUnavailable, // the crypto library could not hash; nothing was sent
};

// The text the user sees after a refused sign-in.
QString describe(CognitoSRPError error);
