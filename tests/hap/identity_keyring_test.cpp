// The bridge's identity as each generation of the program kept it, read from
// a real Secret Service (with-keyring) and moved to today's form.
#include "hap/HapIdentity.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/KeyringLock.h"
#include "hap/HapCrypto.h"
#include "platform/SecretServiceCredentialStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The device id and setup code every generation lays down; TearDown removes the accounts derived
// from this id.
const QString kId = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString kCode = QStringLiteral("101-48-005");

// A pairing file holding neither secrets nor a public key. The bare string and the object name the
// same controller, and the test expects them to load as one pairing.
QJsonObject fileOf(const QString &id)
{
    return {{"aidForAccessorySerialNumber", QJsonObject{{"LED-001", 2}}},
            {"aidGenerator", QJsonObject{{"lastAID", 2}}},
            {"identifier", id},
            {"number", 7},
            {"pairings",
             QJsonArray{QString::fromLatin1(QByteArray("controller").toBase64()),
                        QJsonObject{{"identifier", QString::fromLatin1(QByteArray("controller").toBase64())},
                                    {"publicKey", QString::fromLatin1(QByteArray(32, 'k').toBase64())},
                                    {"role", 1}}}},
            {"setupKey", "0ABC"},
            {"stableHash", 0}};
}

// Writes compact JSON over any existing file; the ASSERT can only return from this helper, not end
// the test.
void put(const QString &path, const QJsonObject &o)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A file that cannot be opened reads as an empty object.
QJsonObject contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

struct Generation
{
    // Used as the name of each instantiated test.
    const char *name;
    // Lays the identity (kId, `key`, kCode) down as that generation did.
    std::function<void(const QString &path, const QByteArray &key, CredentialStore &keyring)> keep;
};

class IdentityGeneration : public ::testing::TestWithParam<Generation>
{
protected:
    // The keyring is a real Secret Service shared across runs, so both the bare and the per-id
    // accounts are removed after each generation. The result is ignored because most of these
    // accounts will not exist.
    void TearDown() override
    {
        for (const QString &account :
             {HapIdentity::PrivateKeyAccount, HapIdentity::SetupCodeAccount,
              HapIdentity::privateKeyAccount(kId), HapIdentity::setupCodeAccount(kId)})
            (void)keyring.remove(HapIdentity::CredentialService, account);
    }

    SecretServiceCredentialStore keyring;
};

// Each is read as the same identity, with its pairing, and stored in
// today's form: the secrets under the identity's own names, none in the
// file, none under the bare names.
TEST_P(IdentityGeneration, IsReadAndMovedToTodaysForm)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("hap.json");
    // A fresh key each run, so a stale keyring entry cannot match by chance.
    const QByteArray key = HapCrypto::ed25519Generate().privateKey;
    GetParam().keep(path, key, keyring);

    CapturedDiagnostics diagnostics;
    QString error;
    // The setup code passed to load differs from kCode, yet the test expects kCode, so the stored
    // code wins over the one given.
    auto loaded = HapIdentity::load(HapFileStorage(path), keyring, "999-11-222", {}, &error);
    ASSERT_TRUE(loaded) << error.toStdString();
    EXPECT_EQ(loaded->configuration.deviceId, kId);
    EXPECT_EQ(loaded->configuration.pairings.size(), 1);
    EXPECT_EQ(loaded->identity.privateKey(), key);
    EXPECT_EQ(loaded->identity.setupCode(), kCode);
    // Storing writes today's form; no diagnostic line may be emitted on the way.
    ASSERT_TRUE(loaded->identity.store(loaded->configuration, &error)) << error.toStdString();
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();

    const auto own = [&](const QString &account) {
        return keyring.read(HapIdentity::CredentialService, account);
    };
    EXPECT_EQ(own(HapIdentity::privateKeyAccount(kId)).secret, base64(key));
    EXPECT_EQ(own(HapIdentity::setupCodeAccount(kId)).secret, kCode);
    // Storing also removes the entries under the bare names.
    EXPECT_EQ(own(HapIdentity::PrivateKeyAccount).status, CredentialStore::Status::NotFound);
    EXPECT_EQ(own(HapIdentity::SetupCodeAccount).status, CredentialStore::Status::NotFound);
    const QJsonObject file = contents(path);
    EXPECT_FALSE(file.contains("privateKey"));
    EXPECT_FALSE(file.contains("setupCode"));
    // The file carries the public key derived from the private one.
    EXPECT_EQ(file["longTermPublicKey"].toString(), base64(HapCrypto::ed25519PublicKey(key)));
    // The stored file lists two pairing entries, even though one pairing was loaded.
    EXPECT_EQ(file["pairings"].toArray().size(), 2);

    // And read again from there, unchanged.
    auto again = HapIdentity::load(HapFileStorage(path), keyring, "999-11-222", {}, &error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(again->identity.privateKey(), key);
}

// Three ways the same identity was kept: bare keyring names, secrets in the file, and today's
// per-id names.
INSTANTIATE_TEST_SUITE_P(
    Stored, IdentityGeneration,
    ::testing::Values(
        // One identity per keyring, under two fixed names.
        Generation{"BareNames",
                   [](const QString &path, const QByteArray &key, CredentialStore &keyring) {
                       // The file has no public key, and the secrets sit under fixed account names
                       // shared by any identity.
                       put(path, fileOf(kId));
                       ASSERT_EQ(keyring.write(HapIdentity::CredentialService, HapIdentity::PrivateKeyAccount,
                                               base64(key)),
                                 CredentialStore::Status::Ok);
                       ASSERT_EQ(keyring.write(HapIdentity::CredentialService, HapIdentity::SetupCodeAccount,
                                               kCode),
                                 CredentialStore::Status::Ok);
                   }},
        // The secrets inside the pairing file.
        Generation{"SecretsInFile",
                   [](const QString &path, const QByteArray &key, CredentialStore &) {
                       QJsonObject o = fileOf(kId);
                       // The secrets sit in plain fields of the file, and the keyring is left
                       // untouched.
                       o.insert("privateKey", base64(key));
                       o.insert("setupCode", kCode);
                       put(path, o);
                   }},
        // Today's: under the identity's own names, the file naming the public key.
        Generation{"OwnNames",
                   [](const QString &path, const QByteArray &key, CredentialStore &keyring) {
                       QJsonObject o = fileOf(kId);
                       // Already today's form, so loading and storing must leave it as it is.
                       o.insert("longTermPublicKey", base64(HapCrypto::ed25519PublicKey(key)));
                       put(path, o);
                       ASSERT_EQ(keyring.write(HapIdentity::CredentialService,
                                               HapIdentity::privateKeyAccount(kId), base64(key)),
                                 CredentialStore::Status::Ok);
                       ASSERT_EQ(keyring.write(HapIdentity::CredentialService,
                                               HapIdentity::setupCodeAccount(kId), kCode),
                                 CredentialStore::Status::Ok);
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
