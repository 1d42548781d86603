#pragma once

#include "hap/HapAccessory.h"
#include "hap/HapConfiguration.h"
#include "hap/HapFileStorage.h"
#include "hap/HapIdentity.h"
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

// The bridge device: the accessory database (the bridge's own accessory,
// identifier 1, followed by the published accessories) and the pairing store,
// kept with the bridge's identity (HapIdentity).
// Every method is safe from any thread.
class HapDevice final : public PairingStore
{
public:
    static constexpr int MaxAccessories = 100;
    static constexpr int MaxServices = 100;
    static constexpr int MaxPairings = HapPairing::maxPairings;

    // Loads the bridge's identity (HapIdentity: a fresh one where none is
    // usable) and adds the accessories, which stores the file when its
    // content changed. Null with `error` set when the identity cannot be
    // loaded (the file cannot be read, the credential store is locked or
    // cannot be reached), the configuration cannot be stored or the
    // accessories break a limit.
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
    QString storagePath() const;

    // The hash of the accessory database's identifiers.
    static qint64 databaseHash(const QList<std::shared_ptr<HapAccessory>> &accessories);

private:
    explicit HapDevice(HapIdentity identity);
    [[nodiscard]] bool storeLocked(QString *error);
    void configurationChangedLocked();
    [[nodiscard]] bool checkLimitsLocked(const QList<std::shared_ptr<HapAccessory>> &accessories,
                                         QString *error) const;
    void assignAidsLocked(const QList<std::shared_ptr<HapAccessory>> &added);
    void advertisementChanged();

    std::shared_ptr<HapValueEvents> m_events;
    std::shared_ptr<HapAccessory> m_bridge;

    mutable std::mutex m_mutex;
    HapIdentity m_identity;
    HapConfiguration m_config;
    QString m_name;
    QList<std::shared_ptr<HapAccessory>> m_accessories;

    std::mutex m_listenerMutex;
    std::function<void()> m_advertisementListener;
};
