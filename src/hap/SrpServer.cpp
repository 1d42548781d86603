/*
 * Computes the server side of an SRP-6a exchange with OpenSSL big numbers kept in secure memory.
 * The constructor derives the verifier v from username, password and salt, then the public key B
 * from the private value b. setClientPublicKey then derives the premaster secret, session key and
 * expected client proof from the client's A, and verifyClientProof checks against that proof and
 * yields the server proof. Each call to setClientPublicKey first discards the previous session's
 * secrets.
 */
#include "hap/SrpServer.h"

#include "hap/HapCrypto.h"

#include <openssl/bn.h>

namespace {

// RFC 5054, appendix A: the 3072-bit group.
const char groupPrimeHex[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
                             "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
                             "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                             "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
                             "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
                             "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
                             "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
                             "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
                             "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
                             "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
                             "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
                             "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";
constexpr int generator = 5;

// BN_clear_free zeroes a number before freeing it.
struct BnFree
{
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
struct BnCtxFree
{
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Numbers come from OpenSSL's secure heap; a failed allocation aborts through qFatal instead of
// continuing with null.
Bn newBn()
{
    Bn b(BN_secure_new());
    if (!b)
        qFatal("out of memory for big numbers");
    return b;
}

// Reads the bytes as an unsigned big-endian integer; empty input gives 0.
Bn fromBytes(const QByteArray &bytes)
{
    Bn b = newBn();
    BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()), b.get());
    return b;
}

// PAD() of the formulas: left-padded to the 384-byte group size; empty when the number does not
// fit.
QByteArray padded(const BIGNUM *b)
{
    QByteArray out(SrpServer::groupSize, '\0');
    if (BN_bn2binpad(b, reinterpret_cast<unsigned char *>(out.data()), int(out.size())) < 0)
        return {};
    return out;
}

// Minimal big-endian bytes without leading zeros, as H(N) and H(g) hash them; for g this is a
// single byte.
QByteArray unpadded(const BIGNUM *b)
{
    QByteArray out(BN_num_bytes(b), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

} // namespace

// v, b and B come from the constructor; clientA, premaster, sessionKey and expectedProof from the
// last successful setClientPublicKey.
struct SrpServer::Impl
{
    BnCtx ctx{BN_CTX_secure_new()};
    Bn n = newBn();
    Bn g = newBn();
    Bn v = newBn();
    Bn b = newBn();
    Bn bigB = newBn();
    QByteArray username;
    QByteArray salt;
    QByteArray paddedB;
    QByteArray clientA; // as received
    QByteArray premaster; // PAD(S)
    QByteArray sessionKey; // K
    QByteArray expectedProof; // M1
};

SrpServer::SrpServer(const QByteArray &username, const QByteArray &password)
    : SrpServer(username, password, HapCrypto::randomBytes(saltSize), HapCrypto::randomBytes(privateKeySize))
{
}

SrpServer::SrpServer(const QByteArray &username, const QByteArray &password, const QByteArray &salt,
                     const QByteArray &privateKey)
    : d(std::make_unique<Impl>())
{
    if (!d->ctx)
        qFatal("out of memory for big numbers");
    BIGNUM *n = d->n.get();
    BN_hex2bn(&n, groupPrimeHex);
    BN_set_word(d->g.get(), generator);
    d->username = username;
    d->salt = salt;

    // v = g^x, x = H(s | H(I ":" P))
    QByteArray inner = HapCrypto::sha512(username + ':' + password);
    QByteArray xBytes = HapCrypto::sha512(salt + inner);
    Bn x = fromBytes(xBytes);
    // Marks x so the exponentiation takes OpenSSL's constant-time path.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    HapCrypto::wipe(inner);
    HapCrypto::wipe(xBytes);
    BN_mod_exp(d->v.get(), d->g.get(), x.get(), d->n.get(), d->ctx.get());

    // B = (k v + g^b) mod N, k = H(N | PAD(g))
    d->b = fromBytes(privateKey);
    BN_set_flags(d->b.get(), BN_FLG_CONSTTIME);
    Bn k = fromBytes(HapCrypto::sha512(padded(d->n.get()) + padded(d->g.get())));
    Bn kv = newBn();
    Bn gb = newBn();
    BN_mod_mul(kv.get(), k.get(), d->v.get(), d->n.get(), d->ctx.get());
    BN_mod_exp(gb.get(), d->g.get(), d->b.get(), d->n.get(), d->ctx.get());
    BN_mod_add(d->bigB.get(), kv.get(), gb.get(), d->n.get(), d->ctx.get());
    // B is padded once and reused by publicKey() and by the u and M1 hashes.
    d->paddedB = padded(d->bigB.get());
}

SrpServer::~SrpServer()
{
    HapCrypto::wipe(d->premaster);
    HapCrypto::wipe(d->sessionKey);
    HapCrypto::wipe(d->expectedProof);
}

QByteArray SrpServer::groupPrime()
{
    return QByteArray::fromHex(groupPrimeHex);
}

QByteArray SrpServer::salt() const
{
    return d->salt;
}

QByteArray SrpServer::verifier() const
{
    return padded(d->v.get());
}

QByteArray SrpServer::publicKey() const
{
    return d->paddedB;
}

bool SrpServer::setClientPublicKey(const QByteArray &clientPublicKey)
{
    // Cleared first, so after a rejected A the secrets are empty and verifyClientProof() fails.
    HapCrypto::wipe(d->premaster);
    HapCrypto::wipe(d->sessionKey);
    HapCrypto::wipe(d->expectedProof);
    d->clientA.clear();
    // A shorter than 384 bytes is accepted and padded for hashing.
    if (clientPublicKey.isEmpty() || clientPublicKey.size() > groupSize)
        return false;
    Bn a = fromBytes(clientPublicKey);
    Bn aModN = newBn();
    BN_nnmod(aModN.get(), a.get(), d->n.get(), d->ctx.get());
    // A multiple of N would force S to 0, known to anyone.
    if (BN_is_zero(aModN.get()))
        return false;

    // u = H(PAD(A) | PAD(B))
    Bn u = fromBytes(HapCrypto::sha512(padded(a.get()) + d->paddedB));
    // With u = 0, S would not depend on the verifier at all.
    if (BN_is_zero(u.get()))
        return false;

    // S = (A v^u)^b mod N
    Bn vu = newBn();
    Bn base = newBn();
    Bn s = newBn();
    BN_mod_exp(vu.get(), d->v.get(), u.get(), d->n.get(), d->ctx.get());
    // The base uses A reduced mod N.
    BN_mod_mul(base.get(), aModN.get(), vu.get(), d->n.get(), d->ctx.get());
    BN_mod_exp(s.get(), base.get(), d->b.get(), d->n.get(), d->ctx.get());
    // S is padded to 384 bytes before hashing, so leading zero bytes are kept in K.
    d->premaster = padded(s.get());
    d->sessionKey = HapCrypto::sha512(d->premaster);
    // A is kept as received, unpadded, and M1 and M2 hash it that way.
    d->clientA = clientPublicKey;

    // M1 = H(H(N) xor H(g) | H(I) | s | A | B | K)
    QByteArray hn = HapCrypto::sha512(unpadded(d->n.get()));
    const QByteArray hg = HapCrypto::sha512(unpadded(d->g.get()));
    // Both hashes are 64 bytes, so the XOR covers all of H(N).
    for (int i = 0; i < hn.size(); ++i)
        hn[i] = char(hn[i] ^ hg[i]);
    d->expectedProof = HapCrypto::sha512(hn + HapCrypto::sha512(d->username) + d->salt + d->clientA
                                         + d->paddedB + d->sessionKey);
    return true;
}

std::optional<QByteArray> SrpServer::verifyClientProof(const QByteArray &clientProof)
{
    // expectedProof is empty until setClientPublicKey succeeds; a wrong proof leaves the session's
    // state unchanged.
    if (d->expectedProof.isEmpty() || !HapCrypto::constantTimeEquals(clientProof, d->expectedProof))
        return std::nullopt;
    // M2 = H(A | M1 | K)
    return HapCrypto::sha512(d->clientA + d->expectedProof + d->sessionKey);
}

QByteArray SrpServer::premasterSecret() const
{
    return d->premaster;
}

QByteArray SrpServer::sessionKey() const
{
    return d->sessionKey;
}
