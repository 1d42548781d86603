#include "platform/SecretServiceCredentialStore.h"

#include "fakes/KeyringLock.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {
const QString kService = QStringLiteral("org.kestrune.test");

QString secretToolLookup(const QString &account)
{
    QProcess tool;
    tool.start(
        QStringLiteral("secret-tool"),
        {QStringLiteral("lookup"), QStringLiteral("service"), kService, QStringLiteral("account"), account});
    if (!tool.waitForFinished(20000))
        return QStringLiteral("<timeout>");
    return QString::fromUtf8(tool.readAllStandardOutput());
}
} // namespace

// Runs beside a real GNOME keyring (with-keyring).
TEST(CredentialStoreKeyring, StoresReadsReplacesAndRemoves)
{
    SecretServiceCredentialStore store;
    const QString account = QStringLiteral("mysaRefreshToken");

    EXPECT_EQ(store.read(kService, account).status, CredentialStore::Status::NotFound);

    QString why;
    ASSERT_EQ(store.write(kService, account, QStringLiteral("first ✓ token"), &why),
              CredentialStore::Status::Ok)
        << why.toStdString();
    auto read = store.read(kService, account);
    ASSERT_EQ(read.status, CredentialStore::Status::Ok) << read.error.toStdString();
    EXPECT_EQ(read.secret, QStringLiteral("first ✓ token"));
    // Another client of the same store sees the entry.
    EXPECT_EQ(secretToolLookup(account), QStringLiteral("first ✓ token"));

    ASSERT_EQ(store.write(kService, account, QStringLiteral("second")), CredentialStore::Status::Ok);
    EXPECT_EQ(store.read(kService, account).secret, QStringLiteral("second"));

    // Entries are told apart by account.
    ASSERT_EQ(store.write(kService, QStringLiteral("mysaIdToken"), QStringLiteral("id")),
              CredentialStore::Status::Ok);
    EXPECT_EQ(store.read(kService, account).secret, QStringLiteral("second"));

    ASSERT_EQ(store.remove(kService, account), CredentialStore::Status::Ok);
    EXPECT_EQ(store.read(kService, account).status, CredentialStore::Status::NotFound);
    EXPECT_EQ(store.read(kService, QStringLiteral("mysaIdToken")).secret, QStringLiteral("id"));
    // Removing what is not there is no error.
    EXPECT_EQ(store.remove(kService, account), CredentialStore::Status::Ok);
}

// A locked keyring answers "locked", never "not found": callers that find
// nothing start over, and must not do so while the entries merely wait
// behind the lock.
TEST(CredentialStoreKeyring, ALockedKeyringIsNeverTakenForAMissingEntry)
{
    SecretServiceCredentialStore store;
    const QString account = QStringLiteral("locked entry");
    ASSERT_EQ(store.write(kService, account, QStringLiteral("kept")), CredentialStore::Status::Ok);
    {
        KeyringLock lock;
        ASSERT_TRUE(lock.locked());
        const auto read = store.read(kService, account);
        EXPECT_EQ(read.status, CredentialStore::Status::Unavailable);
        EXPECT_EQ(read.error, QStringLiteral("the keyring is locked"));
        QString error;
        EXPECT_EQ(store.write(kService, account, QStringLiteral("replaced"), &error),
                  CredentialStore::Status::Unavailable);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(store.remove(kService, account, &error), CredentialStore::Status::Unavailable);
        EXPECT_EQ(error, QStringLiteral("the keyring is locked"));
    }
    const auto read = store.read(kService, account);
    ASSERT_EQ(read.status, CredentialStore::Status::Ok) << read.error.toStdString();
    EXPECT_EQ(read.secret, QStringLiteral("kept"));
    EXPECT_EQ(store.remove(kService, account), CredentialStore::Status::Ok);
}

// After a reboot, or a login that does not unlock it, the daemon loads the
// keyring locked from disk and shows its entries' attributes only hashed:
// a read that then finds nothing must still say "locked", whether the entry
// is there or not, and the entry is back once the keyring is unlocked.
TEST(CredentialStoreKeyring, AKeyringLoadedLockedIsNeverTakenForMissingEntries)
{
    SecretServiceCredentialStore store;
    const QString account = QStringLiteral("kept across a restart");
    ASSERT_EQ(store.write(kService, account, QStringLiteral("kept")), CredentialStore::Status::Ok);
    ASSERT_TRUE(KeyringLock::restartLocked());
    for (const QString &name : {account, QStringLiteral("never stored")}) {
        SCOPED_TRACE(name.toStdString());
        const auto read = store.read(kService, name);
        EXPECT_EQ(read.status, CredentialStore::Status::Unavailable);
        EXPECT_EQ(read.error, QStringLiteral("the keyring is locked")) << read.error.toStdString();
        QString error;
        EXPECT_EQ(store.remove(kService, name, &error), CredentialStore::Status::Unavailable);
        EXPECT_EQ(error, QStringLiteral("the keyring is locked"));
    }
    ASSERT_TRUE(KeyringLock::unlock());
    const auto read = store.read(kService, account);
    ASSERT_EQ(read.status, CredentialStore::Status::Ok) << read.error.toStdString();
    EXPECT_EQ(read.secret, QStringLiteral("kept"));
    EXPECT_EQ(store.read(kService, QStringLiteral("never stored")).status, CredentialStore::Status::NotFound);
    EXPECT_EQ(store.remove(kService, account), CredentialStore::Status::Ok);
}
