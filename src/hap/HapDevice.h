#pragma once

#include "hap/HapAccessory.h"
#include "hap/HapConfiguration.h"
#include "hap/HapFileStorage.h"
#include "hap/HapSetupCode.h"
#include "hap/PairingStore.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class CredentialStore;
class HapValueEvents;

struct HapDeviceOptions
{
    CredentialStore *credentials = nullptr; // required: where the two secrets live
    HapSetupCode::Uniform uniform; // empty: the secure generator
};

// The bridge device: the bridge's own accessory (identifier 1) followed by the
// published accessories, the configuration kept in the pairing file and the
// two secrets kept in the credential store, and the stored pairings.
// Every method is safe from any thread.
class HapDevice final : public PairingStore
{
public:
    static constexpr int MaxAccessories = 100;
    static constexpr int MaxServices = 100;
    static constexpr int MaxPairings = HapPairing::maxPairings;

    // Where the secrets live: one service, two accounts per identity, named
    // after its device identifier, so that a new identity never takes the
    // place of one that was set aside. Earlier installations kept one
    // identity under the two bare names; it moves at the first store.
    static const QString CredentialService;
    static const QString PrivateKeyAccount;
    static const QString SetupCodeAccount;
    static QString privateKeyAccount(const QString &deviceId);
    static QString setupCodeAccount(const QString &deviceId);

    // Reads the configuration, falls back to a fresh identity when the file
    // is absent or undecodable, its secrets are gone or the stored long-term
    // key is not the one whose public half the file names (an unusable file
    // is kept as a numbered "<file>.bad" copy, its secrets stay where they
    // are), and adds the accessories (which stores the
    // file when its content changed). Null with `error` set when the file
    // cannot be read, the credential store cannot be reached or refuses (a
    // locked keyring), the configuration cannot be stored or the accessories
    // break a limit; nothing is touched then.
    [[nodiscard]] static std::unique_ptr<HapDevice> create(const HapInformation &bridgeInfo,
                                                           const QString &setupCode, HapFileStorage storage,
                                                           QList<std::shared_ptr<HapAccessory>> accessories,
                                                           QString *error, const HapDeviceOptions &options);
    ~HapDevice() override;

    QString setupCode() const override;
    QString deviceId() const override;
    QByteArray longTermPrivateKey() const override;
    QByteArray longTermPublicKey() const override;
    std::optional<HapPairing> pairing(const QByteArray &identifier) const override;
    QList<HapPairing> pairings() const override;
    [[nodiscard]] bool addPairing(const HapPairing &pairing) override;
    [[nodiscard]] bool removePairing(const QByteArray &identifier) override;
    int failedSetupAttempts() const override;
    // Stored at once; the count holds in memory also when the file cannot
    // be written.
    void countFailedSetupAttempt() override;

    // Refused (false, `error` set, nothing changed) beyond 100 accessories,
    // for a serial number already present, for an accessory with more than
    // 100 services or a television without inputs.
    [[nodiscard]] bool addAccessories(const QList<std::shared_ptr<HapAccessory>> &accessories,
                                      QString *error = nullptr);
    // Keeps the serial numbers' accessory identifiers unless `forget`.
    void removeAccessories(const QList<std::shared_ptr<HapAccessory>> &accessories, bool forget = false);

    QList<std::shared_ptr<HapAccessory>> accessories() const;
    std::shared_ptr<HapAccessory> accessory(int aid) const;
    std::shared_ptr<HapAccessory> bridgeAccessory() const { return m_bridge; }

    QString name() const;
    // Takes a new name (Bonjour renamed the service): the bridge's Name
    // characteristic and "md" follow.
    void rename(const QString &name);
    QString setupId() const;
    quint32 configurationNumber() const;
    qint64 stableHash() const;

    using TxtRecord = QList<QPair<QByteArray, QByteArray>>;
    TxtRecord txtRecord() const;

    // Values set by the program reach the server through this.
    std::shared_ptr<HapValueEvents> valueEvents() const { return m_events; }
    // Called (outside every lock) after a change that renews the TXT record.
    void setAdvertisementListener(std::function<void()> listener);

    // Forgets the bridge for good: removes the pairing file and both secrets
    // of its identity (those of identities kept aside stay),
    // and from then on nothing stores the configuration again, so no later
    // change can write the old identity back. A removal that fails (other
    // than a missing entry) writes a line; false when one did.
    [[nodiscard]] bool erase();
    QString storagePath() const { return m_storage.path(); }
    // The same for a bridge that is not running: the pairing file at
    // `storage` and the secrets in `credentials`. `removedFile` tells
    // whether a pairing file was there and went.
    [[nodiscard]] static bool eraseStored(const HapFileStorage &storage, CredentialStore &credentials,
                                          bool *removedFile = nullptr);

    // The hash of the accessory database's identifiers.
    static qint64 databaseHash(const QList<std::shared_ptr<HapAccessory>> &accessories);

private:
    HapDevice(HapFileStorage storage, CredentialStore &credentials);
    [[nodiscard]] static bool eraseFiles(const HapFileStorage &storage, CredentialStore &credentials,
                                         const QString &deviceId, bool *removedFile);
    [[nodiscard]] bool storeLocked(QString *error);
    void configurationChangedLocked();
    [[nodiscard]] bool checkLimitsLocked(const QList<std::shared_ptr<HapAccessory>> &accessories,
                                         QString *error) const;
    void assignAidsLocked(const QList<std::shared_ptr<HapAccessory>> &added);
    void advertisementChanged();

    HapFileStorage m_storage;
    CredentialStore &m_credentials;
    std::shared_ptr<HapValueEvents> m_events;
    std::shared_ptr<HapAccessory> m_bridge;

    mutable std::mutex m_mutex;
    HapConfiguration m_config;
    QByteArray m_privateKey;
    QByteArray m_publicKey;
    QString m_setupCode;
    QString m_name;
    bool m_legacySecretsInFile = false;
    // The secrets came from the bare names of earlier installations.
    bool m_legacyEntries = false;
    // The bytes the pairing file holds (empty: unknown), and whether the
    // store holds this identity's two secrets.
    QByteArray m_storedFile;
    bool m_secretsStored = false;
    bool m_erased = false;
    QList<std::shared_ptr<HapAccessory>> m_accessories;

    std::mutex m_listenerMutex;
    std::function<void()> m_advertisementListener;
};
