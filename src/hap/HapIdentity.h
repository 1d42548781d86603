#pragma once

#include "hap/HapConfiguration.h"
#include "hap/HapFileStorage.h"
#include "hap/HapSetupCode.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class CredentialStore;

// The bridge's identity as it is kept between runs: the pairing file and the
// two secrets (the long-term key and the setup code) in the credential store.
//
// Three generations of storage are read:
// - secrets under two bare names, one identity per keyring (the oldest);
// - secrets inside the pairing file, as "privateKey" and "setupCode";
// - secrets under names of the identity's own (today's), so that a new
//   identity never takes the place of one that was set aside.
// Loading reads what is there, migrates the older generations to today's,
// validates that key and file belong together, and only then starts a fresh
// identity where nothing usable is stored. Storing keeps the secrets and the
// file together: the secrets go first, the file names them, and secrets
// written for a file that could not be written are taken back.
//
// Not safe across threads: its owner serialises the calls.
class HapIdentity
{
public:
    static const QString CredentialService;
    static const QString PrivateKeyAccount; // the bare names of the oldest generation
    static const QString SetupCodeAccount;
    static QString privateKeyAccount(const QString &deviceId);
    static QString setupCodeAccount(const QString &deviceId);

    struct Loaded;

    // Null with `error` set when the file cannot be read, the credential
    // store cannot be reached or is locked, or an unusable file cannot be
    // set aside: nothing is touched then, and the next attempt finds the
    // identity where it was. An unusable file (undecodable, its secrets
    // gone, a key that is not the one it names) is kept as a numbered
    // "<file>.bad" copy with its secrets left in place, and a fresh identity
    // with `setupCode` (when well formed) takes over.
    [[nodiscard]] static std::optional<Loaded> load(HapFileStorage storage, CredentialStore &credentials,
                                                    const QString &setupCode,
                                                    const HapSetupCode::Uniform &uniform, QString *error);

    const QByteArray &privateKey() const { return m_privateKey; }
    const QByteArray &publicKey() const { return m_publicKey; }
    const QString &setupCode() const { return m_setupCode; }
    const QString &path() const { return m_storage.path(); }

    // Stores `config` (this identity's) with the secrets; an unchanged
    // file is not written again. False with a line and `error` set when
    // either part could not be stored; what was stored before stays.
    [[nodiscard]] bool store(HapConfiguration &config, QString *error);

    // Forgets the identity for good: removes the pairing file and its
    // secrets (those of identities kept aside stay), and from
    // then on store() refuses. A removal that fails (other than a missing
    // entry) writes a line; false when one did.
    [[nodiscard]] bool erase();
    // The same for a bridge that is not running. `removedFile` tells whether
    // a pairing file was there and went.
    [[nodiscard]] static bool eraseStored(const HapFileStorage &storage, CredentialStore &credentials,
                                          bool *removedFile = nullptr);

private:
    struct Stored;
    HapIdentity(HapFileStorage storage, CredentialStore &credentials);
    [[nodiscard]] static std::optional<Stored> read(const HapFileStorage &storage,
                                                    CredentialStore &credentials, QString *error);
    [[nodiscard]] static bool migrate(Stored &stored, QString *why);
    [[nodiscard]] static bool validate(const Stored &stored, const QString &path, QString *why);
    [[nodiscard]] bool fresh(HapConfiguration &config, const QString &setupCode,
                             const HapSetupCode::Uniform &uniform, QString *error);
    [[nodiscard]] bool storeSecrets(QString *why);
    // Removes the entries; a failure (other than a missing entry) writes a
    // line. False when one did.
    [[nodiscard]] static bool removeEntries(CredentialStore &credentials, const QStringList &accounts);
    [[nodiscard]] static bool eraseFiles(const HapFileStorage &storage, CredentialStore &credentials,
                                         const QString &deviceId, bool *removedFile);

    HapFileStorage m_storage;
    CredentialStore *m_credentials;
    QString m_deviceId;
    QByteArray m_privateKey;
    QByteArray m_publicKey;
    QString m_setupCode;
    // Where the secrets are now: inside the file, under the bare names, and
    // whether the identity's own entries hold them.
    bool m_secretsInFile = false;
    bool m_bareNames = false;
    bool m_secretsStored = false;
    // The bytes the pairing file holds (empty: none of this identity's).
    QByteArray m_storedFile;
    bool m_erased = false;
};

struct HapIdentity::Loaded
{
    HapIdentity identity;
    HapConfiguration configuration;
};
