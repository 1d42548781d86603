#pragma once

#include "platform/CredentialStore.h"

// Secret Service (GNOME Keyring, KWallet) through libsecret's synchronous API.
// Safe from any thread.
class SecretServiceCredentialStore final : public CredentialStore
{
public:
    ReadResult read(const QString &service, const QString &account) override;
    [[nodiscard]] Status write(const QString &service, const QString &account, const QString &secret,
                               QString *error = nullptr) override;
    [[nodiscard]] Status remove(const QString &service, const QString &account,
                                QString *error = nullptr) override;
};
