#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

// The server side of SRP-6a as the accessory protocol uses it: the 3072-bit
// group of RFC 5054 with generator 5 and SHA-512; k = H(N | PAD(g)),
// x = H(s | H(I ":" P)), u = H(PAD(A) | PAD(B)), K = H(PAD(S)),
// M1 = H(H(N) xor H(g) | H(I) | s | A | B | K), M2 = H(A | M1 | K).
class SrpServer
{
public:
    static constexpr int groupSize = 384; // bytes of N
    static constexpr int saltSize = 16;
    static constexpr int privateKeySize = 32;

    // A fresh salt and private value b from the secure generator.
    SrpServer(const QByteArray &username, const QByteArray &password);
    // Fixed salt and b (test vectors).
    SrpServer(const QByteArray &username, const QByteArray &password, const QByteArray &salt,
              const QByteArray &privateKey);
    ~SrpServer();

    // N of the group, big-endian.
    static QByteArray groupPrime();
    SrpServer(const SrpServer &) = delete;
    SrpServer &operator=(const SrpServer &) = delete;

    QByteArray salt() const;
    QByteArray verifier() const; // v, padded to the group size
    QByteArray publicKey() const; // B, padded to the group size

    // Takes the client's public key A; false (and no session) when A is empty,
    // longer than N, or A mod N is 0.
    [[nodiscard]] bool setClientPublicKey(const QByteArray &clientPublicKey);
    // Checks the client's proof M1 in constant time; on success returns the
    // server's proof M2. Needs setClientPublicKey() first.
    [[nodiscard]] std::optional<QByteArray> verifyClientProof(const QByteArray &clientProof);

    // The premaster secret S (padded) and the session key K = H(S); empty
    // before setClientPublicKey() succeeded.
    QByteArray premasterSecret() const;
    QByteArray sessionKey() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
