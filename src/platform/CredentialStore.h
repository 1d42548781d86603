#pragma once

#include <QString>

// The platform's credential store: secrets by service and account.
// Without a reachable store every call fails; there is no plain-file fallback.
class CredentialStore
{
public:
    enum class Status {
        Ok, // read: found; write/remove: done
        NotFound, // read only: the store answered and holds no such entry
        // The store could not be reached, refused the call, or holds the entry
        // locked (the unlock was refused): never to be taken for NotFound.
        Unavailable,
    };

    struct ReadResult
    {
        Status status = Status::Unavailable;
        QString secret;
        QString error; // why the store was unavailable; never contains a secret
        // Unavailable because the store holds its entries locked, as opposed
        // to a store that cannot be reached at all.
        bool locked = false;
    };

    virtual ~CredentialStore() = default;

    virtual ReadResult read(const QString &service, const QString &account) = 0;
    // Creates or replaces the entry.
    [[nodiscard]] virtual Status write(const QString &service, const QString &account, const QString &secret,
                                       QString *error = nullptr) = 0;
    // Removing an absent entry succeeds.
    [[nodiscard]] virtual Status remove(const QString &service, const QString &account,
                                        QString *error = nullptr) = 0;
};
