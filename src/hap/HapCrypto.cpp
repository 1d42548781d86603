/*
 * Wraps OpenSSL's libcrypto so the protocol's primitives work on QByteArray: SHA-512,
 * HKDF-SHA-512, ChaCha20-Poly1305 sealing and opening, Ed25519 signing and verifying, X25519 key
 * agreement, secure random numbers, constant-time comparison and wiping. Helpers in the anonymous
 * namespace turn raw 32-byte keys into EVP_PKEY objects and read raw keys back out. Every OpenSSL
 * object is held by a unique_ptr with a matching free functor, so each early return releases it.
 * Failures come back as an empty array, std::nullopt or false rather than as exceptions, except
 * that a failing random generator ends the process through qFatal.
 */
#include "hap/HapCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

// Each deleter pairs one OpenSSL object type with its own free function, so the aliases below
// release the object on every return path.
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct KdfFree
{
    void operator()(EVP_KDF *k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree
{
    void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}

// The non-const overload goes through data(), which detaches an implicitly shared array first, so
// OpenSSL writes only into this instance.
unsigned char *bytes(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}

// Builds the 12-byte ChaCha20-Poly1305 nonce from four zero bytes and the 8 protocol bytes;
// counterNonce(1) becomes 00 00 00 00 01 00 00 00 00 00 00 00.
QByteArray fullNonce(const QByteArray &nonce8)
{
    return QByteArray(4, '\0') + nonce8;
}

// The length is checked before OpenSSL sees the pointer, so a short array is never read past its
// end. A wrong length gives a null Pkey, which every caller tests.
Pkey privateKey(int type, const QByteArray &key)
{
    if (key.size() != 32)
        return {};
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), size_t(key.size())));
}

Pkey publicKey(int type, const QByteArray &key)
{
    if (key.size() != 32)
        return {};
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), size_t(key.size())));
}

// A null key gives an empty array, so a public-key query on a private key of the wrong length
// returns empty without extra checks.
QByteArray rawPublic(EVP_PKEY *key)
{
    QByteArray out(32, '\0');
    size_t length = size_t(out.size());
    if (!key || EVP_PKEY_get_raw_public_key(key, bytes(out), &length) != 1 || length != 32)
        return {};
    return out;
}

QByteArray rawPrivate(EVP_PKEY *key)
{
    QByteArray out(32, '\0');
    size_t length = size_t(out.size());
    if (!key || EVP_PKEY_get_raw_private_key(key, bytes(out), &length) != 1 || length != 32)
        return {};
    return out;
}

// Both halves come from the same generated key. On any failure the KeyPair is empty, and the Pkey
// frees the key after its bytes are copied out.
HapCrypto::KeyPair generate(int type)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return {};
    Pkey key(raw);
    return {rawPrivate(key.get()), rawPublic(key.get())};
}

} // namespace

namespace HapCrypto {

QByteArray sha512(const QByteArray &data)
{
    QByteArray out(sha512Size, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytes(out), &length, EVP_sha512(), nullptr) != 1)
        return {};
    return out;
}

QByteArray hkdfSha512(const QByteArray &inputKey, const QByteArray &salt, const QByteArray &info, int length)
{
    // HKDF can output at most 255 digest blocks, here 255 × 64 = 16320 bytes; zero or negative
    // lengths are refused as well.
    if (length <= 0 || length > 255 * sha512Size)
        return {};
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return {};
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        return {};
    // OpenSSL takes the buffers as non-const void pointers but only reads them.
    QByteArray key = inputKey, saltCopy = salt, infoCopy = info;
    // A writable char array is needed because the parameter constructor takes char*. A size of 0
    // lets OpenSSL take the length from the terminating zero.
    char digest[] = "SHA512";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), size_t(key.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(), size_t(saltCopy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(), size_t(infoCopy.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, '\0');
    const bool ok = EVP_KDF_derive(ctx.get(), bytes(out), size_t(out.size()), params) == 1;
    // The local copy of the input key is wiped whether or not the derivation succeeded.
    wipe(key);
    return ok ? out : QByteArray();
}

QByteArray seal(const QByteArray &key, const QByteArray &nonce8, const QByteArray &plaintext,
                const QByteArray &aad)
{
    if (key.size() != chachaKeySize || nonce8.size() != protocolNonceSize)
        return {};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const QByteArray nonce = fullNonce(nonce8);
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce)) != 1)
        return {};
    int length = 0;
    // The AAD must be fed, with a null output buffer, before any plaintext. An empty AAD skips the
    // call.
    if (!aad.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(aad), int(aad.size())) != 1)
        return {};
    // The output holds ciphertext followed by the tag; a 10-byte plaintext gives 26 bytes.
    QByteArray out(plaintext.size() + chachaTagSize, '\0');
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), bytes(out), &length, bytes(plaintext), int(plaintext.size())) != 1)
            return {};
        written = length;
    }
    // A stream cipher writes nothing at finalisation. The check below therefore expects exactly
    // plaintext.size() bytes before placing the tag behind them.
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &length) != 1)
        return {};
    written += length;
    if (written != plaintext.size()
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, chachaTagSize, bytes(out) + written) != 1)
        return {};
    return out;
}

std::optional<QByteArray> open(const QByteArray &key, const QByteArray &nonce8,
                               const QByteArray &ciphertextAndTag, const QByteArray &aad)
{
    if (key.size() != chachaKeySize || nonce8.size() != protocolNonceSize
        || ciphertextAndTag.size() < chachaTagSize)
        return std::nullopt;
    // The last 16 bytes are the tag. An input of exactly 16 bytes is an empty message with
    // cipherLength 0, and the decrypt update is skipped.
    const int cipherLength = int(ciphertextAndTag.size()) - chachaTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const QByteArray nonce = fullNonce(nonce8);
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce)) != 1)
        return std::nullopt;
    int length = 0;
    if (!aad.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(aad), int(aad.size())) != 1)
        return std::nullopt;
    QByteArray out(cipherLength, '\0');
    int written = 0;
    if (cipherLength > 0) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(out), &length, bytes(ciphertextAndTag), cipherLength) != 1)
            return std::nullopt;
        written = length;
    }
    // The tag is copied because the ctrl call takes a non-const pointer. It must be set before
    // DecryptFinal, which is where authentication is checked.
    QByteArray tag = ciphertextAndTag.right(chachaTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, chachaTagSize, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &length) != 1) {
        // Decrypted bytes that fail authentication are overwritten before returning, so no
        // unauthenticated plaintext stays in memory.
        wipe(out);
        return std::nullopt;
    }
    return out;
}

// Puts the least significant byte first; counter 258 gives 02 01 00 00 00 00 00 00.
QByteArray counterNonce(quint64 counter)
{
    QByteArray out(protocolNonceSize, '\0');
    for (int i = 0; i < protocolNonceSize; ++i)
        out[i] = char((counter >> (8 * i)) & 0xff);
    return out;
}

KeyPair ed25519Generate()
{
    return generate(EVP_PKEY_ED25519);
}

QByteArray ed25519PublicKey(const QByteArray &privateKeyBytes)
{
    Pkey key = privateKey(EVP_PKEY_ED25519, privateKeyBytes);
    return rawPublic(key.get());
}

QByteArray ed25519Sign(const QByteArray &privateKeyBytes, const QByteArray &message)
{
    Pkey key = privateKey(EVP_PKEY_ED25519, privateKeyBytes);
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest argument is null, and signing is the
    // one-shot EVP_DigestSign over the whole message.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return {};
    QByteArray signature(ed25519SignatureSize, '\0');
    size_t length = size_t(signature.size());
    if (EVP_DigestSign(ctx.get(), bytes(signature), &length, bytes(message), size_t(message.size())) != 1
        || length != size_t(ed25519SignatureSize))
        return {};
    return signature;
}

bool ed25519Verify(const QByteArray &publicKeyBytes, const QByteArray &message, const QByteArray &signature)
{
    // Checking the length first means any signature that is not exactly 64 bytes fails without
    // reaching OpenSSL.
    if (signature.size() != ed25519SignatureSize)
        return false;
    Pkey key = publicKey(EVP_PKEY_ED25519, publicKeyBytes);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), bytes(signature), size_t(signature.size()), bytes(message),
                            size_t(message.size()))
        == 1;
}

KeyPair x25519Generate()
{
    return generate(EVP_PKEY_X25519);
}

QByteArray x25519PublicKey(const QByteArray &privateKeyBytes)
{
    Pkey key = privateKey(EVP_PKEY_X25519, privateKeyBytes);
    return rawPublic(key.get());
}

QByteArray x25519SharedSecret(const QByteArray &privateKeyBytes, const QByteArray &peerPublicKey)
{
    Pkey own = privateKey(EVP_PKEY_X25519, privateKeyBytes);
    Pkey peer = publicKey(EVP_PKEY_X25519, peerPublicKey);
    if (!own || !peer)
        return {};
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return {};
    QByteArray secret(x25519KeySize, '\0');
    size_t length = size_t(secret.size());
    // OpenSSL refuses the low-order points whose secret is all zeros.
    if (EVP_PKEY_derive(ctx.get(), bytes(secret), &length) != 1 || length != size_t(x25519KeySize))
        return {};
    // Compares against 32 zero bytes in constant time, so an all-zero secret is never returned
    // from here.
    if (constantTimeEquals(secret, QByteArray(x25519KeySize, '\0')))
        return {};
    return secret;
}

QByteArray randomBytes(int count)
{
    // A zero or negative count returns an empty array without drawing.
    if (count <= 0)
        return {};
    QByteArray out(count, '\0');
    // A generator failure ends the process rather than returning bytes that might be predictable.
    if (RAND_priv_bytes(bytes(out), count) != 1)
        qFatal("secure random generator failed");
    return out;
}

quint64 randomBelow(quint64 bound)
{
    Q_ASSERT(bound > 0);
    // A bound of 1 can only give 0 and needs no draw. When assertions are compiled out, a bound of
    // 0 also returns 0 here.
    if (bound <= 1)
        return 0;
    // Rejection sampling: draws in the last incomplete block would favour
    // small results.
    const quint64 limit = quint64(-1) - (quint64(-1) % bound);
    for (;;) {
        quint64 draw = 0;
        // The bytes land in native byte order, which does not affect uniformity.
        if (RAND_priv_bytes(reinterpret_cast<unsigned char *>(&draw), sizeof draw) != 1)
            qFatal("secure random generator failed");
        if (draw < limit)
            return draw % bound;
    }
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // Only the length can return early. That is not data-dependent on content, and arrays of
    // different length are never equal.
    if (a.size() != b.size())
        return false;
    // Two empty arrays are equal without calling CRYPTO_memcmp.
    return a.isEmpty() || CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

void wipe(QByteArray &secret)
{
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    secret.clear();
}

} // namespace HapCrypto
