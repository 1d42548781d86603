#pragma once

// A controller built from the library's own primitives, for driving pair
// setup and pair verify in tests, and an in-memory pairing store.

#include "hap/HapCrypto.h"
#include "hap/PairingStore.h"
#include "hap/SrpServer.h"
#include "hap/Tlv8.h"

#include <QMutex>
#include <QMutexLocker>

#include <openssl/bn.h>

#include <atomic>
#include <memory>

// The client side of the accessory protocol's SRP-6a, straight from the
// formulas.
class TestSrpClient
{
public:
    // Computes A = g^a mod N at construction, with g = 5 and N from SrpServer::groupPrime(); the
    // private exponent a is 32 random bytes unless given.
    TestSrpClient(const QByteArray &username, const QByteArray &password, const QByteArray &salt,
                  const QByteArray &privateKey = HapCrypto::randomBytes(32))
        : m_username(username)
        , m_password(password)
        , m_salt(salt)
        , m_a(fromBytes(privateKey))
    {
        m_n = fromBytes(SrpServer::groupPrime());
        BN_set_word(m_g.get(), 5);
        BN_mod_exp(m_bigA.get(), m_g.get(), m_a.get(), m_n.get(), m_ctx.get());
    }

    // A is returned as 384 big-endian bytes, left-padded with zeros.
    QByteArray publicKey() const { return padded(m_bigA.get()); }

    // Takes the server's B; computes K, M1 and the expected M2.
    void setServerPublicKey(const QByteArray &serverKey)
    {
        // B is padded to 384 bytes for hashing into u and M1, while its numeric value is taken as
        // it was given.
        const QByteArray paddedB = serverKey.rightJustified(384, '\0');
        Bn b = fromBytes(serverKey);
        // k = H(pad(N) | pad(g)), x = H(salt | H(username ":" password)) and u = H(pad(A) |
        // pad(B)), with SHA-512 as H throughout.
        Bn k = fromBytes(HapCrypto::sha512(padded(m_n.get()) + padded(m_g.get())));
        Bn x = fromBytes(HapCrypto::sha512(m_salt + HapCrypto::sha512(m_username + ':' + m_password)));
        Bn u = fromBytes(HapCrypto::sha512(publicKey() + paddedB));
        Bn gx = newBn(), kgx = newBn(), base = newBn(), ux = newBn(), exponent = newBn(), s = newBn();
        // The premaster secret is S = (B − k·g^x)^(a + u·x) mod N. u·x and the exponent are left
        // unreduced, and only the final power is taken mod N.
        BN_mod_exp(gx.get(), m_g.get(), x.get(), m_n.get(), m_ctx.get());
        BN_mod_mul(kgx.get(), k.get(), gx.get(), m_n.get(), m_ctx.get());
        BN_mod_sub(base.get(), b.get(), kgx.get(), m_n.get(), m_ctx.get());
        BN_mul(ux.get(), u.get(), x.get(), m_ctx.get());
        BN_add(exponent.get(), m_a.get(), ux.get());
        BN_mod_exp(s.get(), base.get(), exponent.get(), m_n.get(), m_ctx.get());
        // The session key K is the hash of S padded to 384 bytes.
        m_sessionKey = HapCrypto::sha512(padded(s.get()));
        // H(N) XOR H(g), where g is hashed as the single byte 5 rather than padded.
        QByteArray hn = HapCrypto::sha512(SrpServer::groupPrime());
        const QByteArray hg = HapCrypto::sha512(QByteArray(1, '\x05'));
        for (int i = 0; i < hn.size(); ++i)
            hn[i] = char(hn[i] ^ hg[i]);
        // M1 = H(H(N)⊕H(g) | H(username) | salt | A | B | K), and the expected M2 = H(A | M1 | K).
        m_proof = HapCrypto::sha512(hn + HapCrypto::sha512(m_username) + m_salt + publicKey() + paddedB
                                    + m_sessionKey);
        m_expectedServerProof = HapCrypto::sha512(publicKey() + m_proof + m_sessionKey);
    }

    QByteArray proof() const { return m_proof; }
    QByteArray expectedServerProof() const { return m_expectedServerProof; }
    QByteArray sessionKey() const { return m_sessionKey; }

private:
    struct BnFree
    {
        void operator()(BIGNUM *b) const { BN_free(b); }
    };
    struct CtxFree
    {
        void operator()(BN_CTX *c) const { BN_CTX_free(c); }
    };
    using Bn = std::unique_ptr<BIGNUM, BnFree>;
    // Each BIGNUM is owned by a unique_ptr with a BN_free deleter, so temporaries are freed on
    // every path.
    static Bn newBn() { return Bn(BN_new()); }
    // Reads bytes as an unsigned big-endian integer.
    static Bn fromBytes(const QByteArray &bytes)
    {
        return Bn(BN_bin2bn(reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()),
                            nullptr));
    }
    static QByteArray padded(const BIGNUM *b)
    {
        QByteArray out(384, '\0');
        BN_bn2binpad(b, reinterpret_cast<unsigned char *>(out.data()), 384);
        return out;
    }

    // A single scratch context shared by all the BN operations of this client.
    std::unique_ptr<BN_CTX, CtxFree> m_ctx{BN_CTX_new()};
    QByteArray m_username, m_password, m_salt;
    Bn m_n = newBn(), m_g = newBn();
    // The private exponent a; m_bigA holds the public A derived from it.
    Bn m_a;
    Bn m_bigA = newBn();
    QByteArray m_sessionKey, m_proof, m_expectedServerProof;
};

// A controller with its own pairing identifier and long-term Ed25519 key.
class TestController
{
public:
    // Every controller gets a fresh long-term Ed25519 key pair. Tests that need two controllers
    // pass them different identifiers, or the same one to act as an impostor.
    explicit TestController(QByteArray identifier = "8D2B5B5C-2A0B-4F7B-9E37-4F3C6A7E1D20")
        : identifier(std::move(identifier))
        , longTerm(HapCrypto::ed25519Generate())
    {
    }

    QByteArray identifier;
    HapCrypto::KeyPair longTerm;

    // Pair setup. Each step returns the next request body; empty when the
    // accessory's answer does not check out.
    static QByteArray setupM1(quint8 method = HapPairingMethod::PairSetup)
    {
        return Tlv8().addByte(HapTlvType::State, 1).addByte(HapTlvType::Method, method).encode();
    }

    // Refuses an M2 that carries an Error or is not at state 2. Each call replaces the SRP client
    // with a new one for username "Pair-Setup"; a missing salt or key is treated as empty.
    QByteArray setupM3(const QByteArray &m2, const QByteArray &setupCode)
    {
        const auto tlv = Tlv8::decode(m2);
        if (!tlv || tlv->byteValue(HapTlvType::State) != 2 || tlv->value(HapTlvType::Error))
            return {};
        m_srp = std::make_unique<TestSrpClient>("Pair-Setup", setupCode,
                                                tlv->value(HapTlvType::Salt).value_or(""));
        m_srp->setServerPublicKey(tlv->value(HapTlvType::PublicKey).value_or(""));
        return Tlv8()
            .addByte(HapTlvType::State, 3)
            .add(HapTlvType::PublicKey, m_srp->publicKey())
            .add(HapTlvType::Proof, m_srp->proof())
            .encode();
    }

    // Goes on only when M4's proof equals the M2 this client expects. It then signs x | identifier
    // | public key, where x comes from HKDF on K, and seals the inner TLV under the setup key with
    // the nonce label "PS-Msg05".
    QByteArray setupM5(const QByteArray &m4)
    {
        const auto tlv = Tlv8::decode(m4);
        if (!m_srp || !tlv || tlv->byteValue(HapTlvType::State) != 4
            || tlv->value(HapTlvType::Proof) != m_srp->expectedServerProof())
            return {};
        const QByteArray key = setupKey();
        const QByteArray x = HapCrypto::hkdfSha512(m_srp->sessionKey(), "Pair-Setup-Controller-Sign-Salt",
                                                   "Pair-Setup-Controller-Sign-Info");
        const QByteArray signature =
            HapCrypto::ed25519Sign(longTerm.privateKey, x + identifier + longTerm.publicKey);
        const QByteArray inner = Tlv8()
                                     .add(HapTlvType::Identifier, identifier)
                                     .add(HapTlvType::PublicKey, longTerm.publicKey)
                                     .add(HapTlvType::Signature, signature)
                                     .encode();
        return Tlv8()
            .addByte(HapTlvType::State, 5)
            .add(HapTlvType::EncryptedData, HapCrypto::seal(key, "PS-Msg05", inner))
            .encode();
    }

    // Checks M6: the accessory's identity signed with the key it claims.
    bool checkSetupM6(const QByteArray &m6, QByteArray *accessoryId = nullptr,
                      QByteArray *accessoryKey = nullptr) const
    {
        const auto tlv = Tlv8::decode(m6);
        if (!m_srp || !tlv || tlv->byteValue(HapTlvType::State) != 6)
            return false;
        const auto plain =
            HapCrypto::open(setupKey(), "PS-Msg06", tlv->value(HapTlvType::EncryptedData).value_or(""));
        const auto inner = plain ? Tlv8::decode(*plain) : std::nullopt;
        if (!inner)
            return false;
        const QByteArray id = inner->value(HapTlvType::Identifier).value_or("");
        const QByteArray key = inner->value(HapTlvType::PublicKey).value_or("");
        const QByteArray x = HapCrypto::hkdfSha512(m_srp->sessionKey(), "Pair-Setup-Accessory-Sign-Salt",
                                                   "Pair-Setup-Accessory-Sign-Info");
        if (!HapCrypto::ed25519Verify(key, x + id + key, inner->value(HapTlvType::Signature).value_or("")))
            return false;
        if (accessoryId)
            *accessoryId = id;
        if (accessoryKey)
            *accessoryKey = key;
        return true;
    }

    // Pair verify.
    QByteArray verifyM1()
    {
        m_ephemeral = HapCrypto::x25519Generate();
        return Tlv8()
            .addByte(HapTlvType::State, 1)
            .add(HapTlvType::PublicKey, m_ephemeral.publicKey)
            .encode();
    }

    // Checks the accessory's M2 against its known long-term key; returns M3.
    QByteArray verifyM3(const QByteArray &m2, const QByteArray &accessoryId, const QByteArray &accessoryKey)
    {
        const auto tlv = Tlv8::decode(m2);
        if (!tlv || tlv->byteValue(HapTlvType::State) != 2 || tlv->value(HapTlvType::Error))
            return {};
        m_accessoryEphemeral = tlv->value(HapTlvType::PublicKey).value_or("");
        m_shared = HapCrypto::x25519SharedSecret(m_ephemeral.privateKey, m_accessoryEphemeral);
        const QByteArray key =
            HapCrypto::hkdfSha512(m_shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
        const auto plain =
            HapCrypto::open(key, "PV-Msg02", tlv->value(HapTlvType::EncryptedData).value_or(""));
        const auto inner = plain ? Tlv8::decode(*plain) : std::nullopt;
        if (!inner || inner->value(HapTlvType::Identifier) != accessoryId
            || !HapCrypto::ed25519Verify(accessoryKey,
                                         m_accessoryEphemeral + accessoryId + m_ephemeral.publicKey,
                                         inner->value(HapTlvType::Signature).value_or("")))
            return {};
        const QByteArray signature = HapCrypto::ed25519Sign(
            longTerm.privateKey, m_ephemeral.publicKey + identifier + m_accessoryEphemeral);
        const QByteArray innerReply =
            Tlv8().add(HapTlvType::Identifier, identifier).add(HapTlvType::Signature, signature).encode();
        return Tlv8()
            .addByte(HapTlvType::State, 3)
            .add(HapTlvType::EncryptedData, HapCrypto::seal(key, "PV-Msg03", innerReply))
            .encode();
    }

    // The session keys depend on m_shared, which verifyM3 sets. Write is controller to accessory
    // and Read is accessory to controller.
    QByteArray controllerToAccessoryKey() const
    {
        return HapCrypto::hkdfSha512(m_shared, "Control-Salt", "Control-Write-Encryption-Key");
    }
    QByteArray accessoryToControllerKey() const
    {
        return HapCrypto::hkdfSha512(m_shared, "Control-Salt", "Control-Read-Encryption-Key");
    }

private:
    // Requires m_srp; every caller checks it before calling.
    QByteArray setupKey() const
    {
        return HapCrypto::hkdfSha512(m_srp->sessionKey(), "Pair-Setup-Encrypt-Salt",
                                     "Pair-Setup-Encrypt-Info");
    }

    // Set by setupM3 and read by setupM5 and checkSetupM6, which both fail while it is null.
    std::unique_ptr<TestSrpClient> m_srp;
    HapCrypto::KeyPair m_ephemeral;
    QByteArray m_accessoryEphemeral;
    QByteArray m_shared;
};

// The accessory's identity and pairings in memory.
class FakePairingStore : public PairingStore
{
public:
    // Each store has its own long-term Ed25519 key pair, made at construction.
    FakePairingStore()
        : m_keys(HapCrypto::ed25519Generate())
    {
    }

    QString deviceId() const override { return QStringLiteral("1A:2B:3C:4D:5E:6F"); }
    QByteArray longTermPrivateKey() const override { return m_keys.privateKey; }
    QByteArray longTermPublicKey() const override { return m_keys.publicKey; }
    QString setupCode() const override { return m_setupCode; }
    // The failure counter is atomic, while the pairing list is guarded by m_mutex.
    int failedSetupAttempts() const override { return m_failedSetupAttempts; }
    void countFailedSetupAttempt() override { ++m_failedSetupAttempts; }

    std::optional<HapPairing> pairing(const QByteArray &identifier) const override
    {
        QMutexLocker lock(&m_mutex);
        for (const HapPairing &p : m_pairings)
            if (p.identifier == identifier)
                return p;
        return std::nullopt;
    }
    QList<HapPairing> pairings() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_pairings;
    }
    // With failWrites set, nothing changes and false is returned. An entry with the same
    // identifier is replaced in place; otherwise the pairing is appended.
    bool addPairing(const HapPairing &pairing) override
    {
        QMutexLocker lock(&m_mutex);
        if (failWrites)
            return false;
        for (HapPairing &p : m_pairings) {
            if (p.identifier == pairing.identifier) {
                p = pairing;
                return true;
            }
        }
        m_pairings.append(pairing);
        return true;
    }
    // Removing an identifier that is not present still returns true.
    bool removePairing(const QByteArray &identifier) override
    {
        QMutexLocker lock(&m_mutex);
        if (failWrites)
            return false;
        m_pairings.removeIf([&](const HapPairing &p) { return p.identifier == identifier; });
        return true;
    }

    // Public, so tests can read it as the right code or change it.
    QString m_setupCode = QStringLiteral("518-08-582");
    bool failWrites = false;

private:
    std::atomic<int> m_failedSetupAttempts = 0;
    HapCrypto::KeyPair m_keys;
    mutable QMutex m_mutex;
    QList<HapPairing> m_pairings;
};
