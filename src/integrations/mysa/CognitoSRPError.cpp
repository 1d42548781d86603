/*
 * Maps each CognitoSRPError to the fixed English text shown to the user after a refused sign-in.
 */
#include "integrations/mysa/CognitoSRPError.h"

QString describe(CognitoSRPError error)
{
    switch (error) {
    case CognitoSRPError::missingChallenge:
        return QStringLiteral("Missing SRP challenge parameters");
    case CognitoSRPError::invalidChallenge:
        return QString::fromUtf8("Invalid SRP challenge (B=0 or B\u2261"
                                 "0 mod N)");
    case CognitoSRPError::randomUnavailable:
        return QStringLiteral("Secure random numbers are unavailable");
    case CognitoSRPError::cryptoUnavailable:
        return QStringLiteral("The system's cryptography library failed");
    }
    // Reached only for a value outside the four enumerators, which gives an empty text.
    return {};
}
