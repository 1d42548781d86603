// Times CognitoSRPSession::computeResponse (our own BigUInt arithmetic) and
// compares the two modular exponentiations at its heart (g^x mod N and
// (B - k g^x)^(a + u x) mod N) with the same exponentiations in OpenSSL's
// BIGNUM. Prints medians in milliseconds and the ratios.
#include "integrations/mysa/CognitoSRP.h"
#include "integrations/mysa/CognitoSRPSession.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <QJsonObject>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using SrpBytes::bytesFromHexString;
using SrpBytes::hexString;
using SrpBytes::saltPad;

namespace {

using Clock = std::chrono::steady_clock;

// The digest as hex; without it there is nothing to time.
QString sha256Hex(const QByteArray &bytes)
{
    QString hex, error;
    // On failure this prints the reason and exits with status 1 instead of returning, so every
    // caller can parse the result as a BigUInt unchecked.
    if (!SrpBytes::sha256Hex(bytes, &hex, &error)) {
        std::fprintf(stderr, "srp_bench: %s\n", qPrintable(error));
        std::exit(1);
    }
    return hex;
}

// Times `work` once per run on the steady clock, in milliseconds, and returns the middle value
// after sorting. With an even count this is the upper middle, e.g. runs 4 gives index 2. `runs`
// must be at least 1, which main guarantees.
double medianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

BIGNUM *toBn(const BigUInt &value)
{
    BIGNUM *bn = nullptr;
    // BN_hex2bn allocates a new BIGNUM because `bn` starts null, so the caller owns the result and
    // must BN_free it.
    BN_hex2bn(&bn, value.hexString().toLatin1().constData());
    return bn;
}

} // namespace

int main(int argc, char **argv)
{
    // A non-numeric or zero argument makes atoi return 0, which is clamped to 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;

    // These 128 random bytes are the client secret a. The `fixed` callback hands them to the
    // session, so the timed response and the hand-built exponentiations use the same a.
    QByteArray aBytes(128, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(aBytes.data()), int(aBytes.size()));
    QByteArray bBytes(384, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(bBytes.data()), int(bBytes.size()));
    // The 384 random bytes are reduced mod N, so B lies in [0, N).
    const QString srpB = BigUInt::divmod(BigUInt(QStringView(hexString(bBytes))), srpN()).r.hexString();
    const QJsonObject challenge{{"SRP_B", srpB},
                                {"SALT", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
                                {"SECRET_BLOCK", QString::fromLatin1(QByteArray(512, 'x').toBase64())},
                                {"USER_ID_FOR_SRP", "2f1c9e4a-5b6d-4c3e-8f7a-1b2c3d4e5f60"}};
    const QString poolId = QStringLiteral("us-east-1_Tz4KpXw2q");
    const QString password = QStringLiteral("correct horse battery staple");
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // The callback fills `buffer` from aBytes, copying at most 128 bytes and leaving any longer
    // remainder untouched. It reports success every time.
    const auto fixed = [aBytes](unsigned char *buffer, size_t length) {
        std::copy_n(aBytes.constData(), std::min<size_t>(length, size_t(aBytes.size())), buffer);
        return true;
    };
    auto created = CognitoSRPSession::create(fixed);
    // std::get throws bad_variant_access if create returned its other alternative, which ends the
    // benchmark.
    const CognitoSRPSession &session = std::get<CognitoSRPSession>(created);

    const double response =
        medianMs(runs, [&] { (void)session.computeResponse(challenge, password, poolId, now); });

    // The same two exponentiations, ours and OpenSSL's.
    const BigUInt &N = srpN();
    const BigUInt a{QStringView(hexString(aBytes))};
    const BigUInt A = srpG().power(a, N);
    const BigUInt B{QStringView(srpB)};
    const BigUInt u(QStringView(sha256Hex(A.padded() + B.padded())));
    // x is SHA-256 of the padded salt followed by the digest of: the pool id's part after its last
    // '_', the user id, ':' and the password.
    const QString inner = sha256Hex(
        (poolId.split('_').last() + challenge["USER_ID_FOR_SRP"].toString() + ':' + password).toUtf8());
    const BigUInt x(
        QStringView(sha256Hex(saltPad(challenge["SALT"].toString()) + *bytesFromHexString(inner))));
    const BigUInt gx = srpG().power(x, N);
    const BigUInt t = BigUInt::divmod(srpK() * gx, N).r;
    // This forms (B − k·g^x) mod N without going negative. Example with N=23, B mod N=5, t=9: b1
    // becomes 28, so the base is 19, which equals (5−9) mod 23.
    BigUInt b1 = BigUInt::divmod(B, N).r;
    if (b1 < t)
        b1 = N + b1;
    const BigUInt base = b1 - t;
    const BigUInt exponent = a + u * x;

    const double ours = medianMs(runs, [&] {
        (void)srpG().power(x, N);
        (void)base.power(exponent, N);
    });

    // One BN_CTX supplies scratch space to both BN_mod_exp calls across all runs.
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *bnN = toBn(N), *bnG = toBn(srpG()), *bnX = toBn(x), *bnBase = toBn(base), *bnExp = toBn(exponent),
           *out1 = BN_new(), *out2 = BN_new();
    const double openssl = medianMs(runs, [&] {
        BN_mod_exp(out1, bnG, bnX, bnN, ctx);
        BN_mod_exp(out2, bnBase, bnExp, bnN, ctx);
    });
    // This compares OpenSSL's results from the last run with BigUInt's; any mismatch prints "NO"
    // and makes the exit status 1.
    const bool agree = BN_cmp(out1, toBn(gx)) == 0 && BN_cmp(out2, toBn(base.power(exponent, N))) == 0;

    std::printf("runs: %d\n", runs);
    std::printf("computeResponse median:            %8.3f ms\n", response);
    std::printf("two exponentiations, BigUInt:       %8.3f ms\n", ours);
    std::printf("two exponentiations, OpenSSL BN:    %8.3f ms\n", openssl);
    std::printf("ratio computeResponse / OpenSSL:    %8.1f x\n", response / openssl);
    std::printf("ratio exponentiations / OpenSSL:    %8.1f x\n", ours / openssl);
    std::printf("results agree with OpenSSL:         %s\n", agree ? "yes" : "NO");
    BN_free(bnN);
    BN_free(bnG);
    BN_free(bnX);
    BN_free(bnBase);
    BN_free(bnExp);
    BN_free(out1);
    BN_free(out2);
    BN_CTX_free(ctx);
    return agree ? 0 : 1;
}
