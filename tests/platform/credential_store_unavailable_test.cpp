#include "platform/SecretServiceCredentialStore.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

// With no Secret Service reachable every call fails clearly, and no file
// takes the secret's place.
TEST(CredentialStoreUnavailable, EveryCallFailsAndNothingIsWrittenToDisk)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrune-no-bus");
    SecretServiceCredentialStore store;

    QString error;
    EXPECT_EQ(store.write(QStringLiteral("svc"), QStringLiteral("acct"), QStringLiteral("hunter2"), &error),
              CredentialStore::Status::Unavailable);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(QStringLiteral("hunter2")));

    const auto read = store.read(QStringLiteral("svc"), QStringLiteral("acct"));
    EXPECT_EQ(read.status, CredentialStore::Status::Unavailable);
    EXPECT_TRUE(read.secret.isEmpty());

    EXPECT_EQ(store.remove(QStringLiteral("svc"), QStringLiteral("acct")),
              CredentialStore::Status::Unavailable);

    // HOME is a fresh folder for this test: nothing may have been created in it
    // but what the test runner made.
    QDir home(QDir::homePath());
    const QStringList entries = home.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    EXPECT_EQ(entries, QStringList{QStringLiteral("Documents")});
}
