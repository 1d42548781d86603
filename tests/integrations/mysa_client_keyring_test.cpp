#include "integrations/mysa/MysaClient.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/KeyringLock.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "platform/SecretServiceCredentialStore.h"

#include <gtest/gtest.h>

// The sign-in kept in the real Secret Service: tokens of an earlier
// installation move into it, a new client restores them, sign-out deletes them.
TEST(MysaClientKeyringTest, tokensLiveInTheSecretService)
{
    SecretServiceCredentialStore keyring;
    const QString service = MysaClient::credentialService();
    MemoryPreferences prefs;
    ManualScheduler clock;
    prefs.setValue("mysaIdToken", "id.from-defaults");
    prefs.setValue("mysaRefreshToken", "refresh.from-defaults");
    prefs.setValue("mysaPassword", "pw from defaults");

    {
        MysaClient client(keyring, prefs, clock);
        ASSERT_TRUE(client.isAuthenticated());
        EXPECT_EQ(client.storedPassword(), "pw from defaults");
    }
    EXPECT_FALSE(prefs.contains("mysaIdToken"));
    EXPECT_FALSE(prefs.contains("mysaRefreshToken"));
    EXPECT_FALSE(prefs.contains("mysaPassword"));
    EXPECT_EQ(keyring.read(service, "mysaRefreshToken").secret, "refresh.from-defaults");

    MysaClient restored(keyring, prefs, clock);
    EXPECT_TRUE(restored.isAuthenticated());
    EXPECT_EQ(restored.statusMessage(), "Signed in");
    EXPECT_EQ(restored.storedPassword(), "pw from defaults");

    restored.signOut();
    restored.deleteStoredPassword();
    for (const char *account : {"mysaIdToken", "mysaRefreshToken", "mysaPassword"})
        EXPECT_EQ(keyring.read(service, account).status, CredentialStore::Status::NotFound) << account;
    EXPECT_FALSE(MysaClient(keyring, prefs, clock).isAuthenticated());
}

// A keyring that is locked when the program starts (or loaded locked after a
// reboot) holds the sign-in back, it does not end it: once the keyring is
// unlocked the client is signed in again within a minute, and says so.
TEST(MysaClientKeyringTest, aLockedKeyringDelaysTheSignInInsteadOfEndingIt)
{
    SecretServiceCredentialStore keyring;
    const QString service = MysaClient::credentialService();
    MemoryPreferences prefs;
    ManualScheduler clock;
    ASSERT_EQ(keyring.write(service, "mysaIdToken", "id.kept"), CredentialStore::Status::Ok);
    ASSERT_EQ(keyring.write(service, "mysaRefreshToken", "refresh.kept"), CredentialStore::Status::Ok);
    for (const auto &lock : {&KeyringLock::lockLogin, &KeyringLock::restartLocked}) {
        ASSERT_TRUE(lock());
        CapturedDiagnostics diagnostics;
        MysaClient client(keyring, prefs, clock);
        int restored = 0;
        QObject::connect(&client, &MysaClient::signInRestored, [&] { ++restored; });
        EXPECT_FALSE(client.isAuthenticated());
        EXPECT_TRUE(diagnostics.contains("[Mysa] Credential store unavailable: the keyring is locked"))
            << diagnostics.lines().join('\n').toStdString();
        clock.advance(std::chrono::minutes(1));
        EXPECT_FALSE(client.isAuthenticated()) << "still locked";

        ASSERT_TRUE(KeyringLock::unlock());
        clock.advance(std::chrono::minutes(1));
        EXPECT_TRUE(client.isAuthenticated());
        EXPECT_EQ(client.statusMessage(), "Signed in");
        EXPECT_EQ(restored, 1);
        EXPECT_TRUE(diagnostics.contains("[Mysa] Sign-in restored from the credential store"));
        clock.advance(std::chrono::minutes(1));
        EXPECT_EQ(restored, 1) << "no more tries once restored";
    }
    EXPECT_EQ(keyring.read(service, "mysaRefreshToken").secret, "refresh.kept");
    MysaClient(keyring, prefs, clock).signOut();
}
