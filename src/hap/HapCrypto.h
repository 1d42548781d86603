#pragma once

#include <QByteArray>

#include <optional>

// The cryptographic primitives of the accessory protocol, over OpenSSL's
// libcrypto. Keys, nonces and digests are raw bytes. Functions that take a
// key of the wrong length fail (empty result, std::nullopt or false) rather
// than reading past it.
namespace HapCrypto {

constexpr int sha512Size = 64;
constexpr int chachaKeySize = 32;
constexpr int chachaTagSize = 16;
constexpr int protocolNonceSize = 8; // the protocol's part of the 12-byte nonce
constexpr int ed25519KeySize = 32;
constexpr int ed25519SignatureSize = 64;
constexpr int x25519KeySize = 32;

QByteArray sha512(const QByteArray &data);

// HKDF (RFC 5869) with SHA-512; empty when the length is out of range.
QByteArray hkdfSha512(const QByteArray &inputKey, const QByteArray &salt, const QByteArray &info,
                      int length = 32);

// ChaCha20-Poly1305 (RFC 8439). The 12-byte nonce is four zero bytes followed
// by the 8-byte protocol nonce: a fixed text such as "PS-Msg05" or
// counterNonce(n). seal() returns ciphertext followed by the 16-byte tag and
// is empty on a bad key or nonce length; open() is nullopt unless the tag
// authenticates.
QByteArray seal(const QByteArray &key, const QByteArray &nonce8, const QByteArray &plaintext,
                const QByteArray &aad = {});
[[nodiscard]] std::optional<QByteArray> open(const QByteArray &key, const QByteArray &nonce8,
                                             const QByteArray &ciphertextAndTag, const QByteArray &aad = {});
// A 64-bit message counter as the 8-byte protocol nonce, little-endian.
QByteArray counterNonce(quint64 counter);

struct KeyPair
{
    QByteArray privateKey; // 32 bytes (the Ed25519 seed / the X25519 scalar)
    QByteArray publicKey; // 32 bytes
};

KeyPair ed25519Generate();
// Empty when the private key is not 32 bytes.
QByteArray ed25519PublicKey(const QByteArray &privateKey);
// Empty when the private key is not 32 bytes.
QByteArray ed25519Sign(const QByteArray &privateKey, const QByteArray &message);
[[nodiscard]] bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message,
                                 const QByteArray &signature);

KeyPair x25519Generate();
QByteArray x25519PublicKey(const QByteArray &privateKey);
// The 32-byte shared secret; empty on a bad length or when the peer's key is
// one of the low-order points that give an all-zero secret.
QByteArray x25519SharedSecret(const QByteArray &privateKey, const QByteArray &peerPublicKey);

// Bytes from the operating system's cryptographically secure generator.
QByteArray randomBytes(int count);
// A uniformly drawn number in [0, bound) from the secure generator; bound > 0.
quint64 randomBelow(quint64 bound);

// Equal length and equal bytes, in time independent of where they differ.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
// Overwrites the bytes (this copy) with zeros and empties the array.
void wipe(QByteArray &secret);

} // namespace HapCrypto
