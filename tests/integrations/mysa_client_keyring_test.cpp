#include "integrations/mysa/MysaClient.h"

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
