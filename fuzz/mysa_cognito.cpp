// The identity provider's answers as the client reads them: the InitiateAuth
// challenge, the tokens of a sign-in or a renewal, and the error bodies of
// answers other than 200.

#include "FuzzSupport.h"

#include "integrations/mysa/MysaClient.h"

KESTRUNE_FUZZ_QT_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Reader in(data, size);
    const int status = 200 + in.byte() * 2;
    const QByteArray answer = in.rest();
    (void)MysaClient::passwordVerifierParameters(answer);
    const MysaClient::CognitoTokens tokens = MysaClient::authenticationResult(answer);
    if (tokens.expiresIn && (*tokens.expiresIn > qint64(1e12) || *tokens.expiresIn < -qint64(1e12)))
        __builtin_trap();
    const MysaError failure = MysaClient::cognitoFailure(QStringLiteral("InitiateAuth"), status, answer);
    if (failure.message().isEmpty())
        __builtin_trap();
    return 0;
}
