#include "hap/HapDevice.h"

#include <QFile>

#include "hap/HapCrypto.h"
#include "hap/HapValueEvents.h"
#include "platform/CredentialStore.h"
#include "platform/Diagnostics.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtEndian>

const QString HapDevice::CredentialService = QStringLiteral("Kestrune HomeKit bridge");
const QString HapDevice::PrivateKeyAccount = QStringLiteral("long-term private key");
const QString HapDevice::SetupCodeAccount = QStringLiteral("setup code");

QString HapDevice::privateKeyAccount(const QString &deviceId)
{
    return PrivateKeyAccount + QLatin1Char(' ') + deviceId;
}

QString HapDevice::setupCodeAccount(const QString &deviceId)
{
    return SetupCodeAccount + QLatin1Char(' ') + deviceId;
}

namespace {

// The device identifier a pairing file names, also when the rest of it
// cannot be used; empty when it names none.
QString deviceIdIn(const QByteArray &file)
{
    const QString id = QJsonDocument::fromJson(file).object().value(QLatin1String("identifier")).toString();
    return HapSetupCode::isWellFormedDeviceId(id) ? id : QString();
}

QByteArray decodeKey(const QString &text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != HapCrypto::ed25519KeySize)
        return {};
    return decoded.decoded;
}

} // namespace

HapDevice::HapDevice(HapFileStorage storage, CredentialStore &credentials)
    : m_storage(std::move(storage))
    , m_credentials(credentials)
    , m_events(std::make_shared<HapValueEvents>())
{
}

HapDevice::~HapDevice()
{
    std::lock_guard lock(m_mutex);
    for (const auto &a : m_accessories)
        a->attach(nullptr);
}

std::unique_ptr<HapDevice> HapDevice::create(const HapInformation &bridgeInfo, const QString &setupCode,
                                             HapFileStorage storage,
                                             QList<std::shared_ptr<HapAccessory>> accessories, QString *error,
                                             const HapDeviceOptions &options)
{
    auto fail = [error](const QString &why) -> std::unique_ptr<HapDevice> {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!options.credentials)
        return fail(QStringLiteral("No credential store was given"));
    CredentialStore &credentials = *options.credentials;
    const HapSetupCode::Uniform uniform =
        options.uniform ? options.uniform : HapSetupCode::Uniform(HapSetupCode::secureUniform);

    // An identity is only ever replaced when it is really gone: an I/O error
    // or an unreachable credential store stops here and touches nothing.
    const auto file = storage.read();
    if (file.status == HapFileStorage::ReadResult::Status::Failed)
        return fail(QStringLiteral("Cannot read %1: %2").arg(storage.path(), file.error));
    // Entries of installations that kept one identity's secrets under fixed
    // names; also the first sign of whether the store can be reached.
    const auto legacyKey = credentials.read(CredentialService, PrivateKeyAccount);
    const auto legacyCode = credentials.read(CredentialService, SetupCodeAccount);
    for (const auto *r : {&legacyKey, &legacyCode})
        if (r->status == CredentialStore::Status::Unavailable)
            return fail(QStringLiteral("The credential store cannot be reached: %1").arg(r->error));

    QString why = file.error;
    std::optional<HapConfiguration> config;
    QByteArray privateKey;
    QString code;
    bool legacy = false;
    bool legacyEntries = false;
    if (file.status == HapFileStorage::ReadResult::Status::Ok) {
        config = HapConfiguration::decode(file.data, &why);
        if (config) {
            const auto storedKey = credentials.read(CredentialService, privateKeyAccount(config->deviceId));
            const auto storedCode = credentials.read(CredentialService, setupCodeAccount(config->deviceId));
            for (const auto *r : {&storedKey, &storedCode})
                if (r->status == CredentialStore::Status::Unavailable)
                    return fail(QStringLiteral("The credential store cannot be reached: %1").arg(r->error));
            const auto secretsOf = [](const CredentialStore::ReadResult &key,
                                      const CredentialStore::ReadResult &code) {
                return std::pair(
                    key.status == CredentialStore::Status::Ok ? decodeKey(key.secret) : QByteArray(),
                    code.status == CredentialStore::Status::Ok && HapSetupCode::isWellFormed(code.secret)
                        ? code.secret
                        : QString());
            };
            legacy = !config->legacyPrivateKey.isEmpty() || !config->legacySetupCode.isEmpty();
            std::tie(privateKey, code) = secretsOf(storedKey, storedCode);
            if (privateKey.isEmpty() && !legacy) {
                // Not moved to this identity's own names yet: the fixed names
                // hold it when the file names their key (or names none).
                std::tie(privateKey, code) = secretsOf(legacyKey, legacyCode);
                legacyEntries = !privateKey.isEmpty();
            }
            if (!config->legacyPrivateKey.isEmpty())
                privateKey = config->legacyPrivateKey;
            if (!config->legacySetupCode.isEmpty())
                code = config->legacySetupCode;
            if (privateKey.isEmpty() || code.isEmpty()) {
                why = QStringLiteral("the long-term key or the setup code is missing");
                config.reset();
            } else if (!config->publicKey.isEmpty()
                       && config->publicKey != HapCrypto::ed25519PublicKey(privateKey)) {
                // Serving this pair would fail every controller's pair verify.
                why = QStringLiteral("the long-term key %1 does not belong to the identity %2 in %3")
                          .arg(config->legacyPrivateKey.isEmpty() ? QStringLiteral("in the credential store")
                                                                  : QStringLiteral("in the file"),
                               config->deviceId, storage.path());
                config.reset();
            }
        }
        if (!config) {
            QString copyError;
            const QString kept = storage.keepBadCopy(&copyError);
            if (kept.isEmpty())
                return fail(QStringLiteral("Cannot keep a copy of %1: %2").arg(storage.path(), copyError));
            why += QStringLiteral(" (kept as %1)").arg(kept);
        }
    }
    // The file as it is on disk, while it still describes this identity.
    const QByteArray storedFile = config ? file.data : QByteArray();
    const bool replaced = !config && file.status == HapFileStorage::ReadResult::Status::Ok;
    if (!config) {
        Diagnostics::log(LogArea::Untagged,
                         QStringLiteral("Error reading configuration data: ") + why
                             + QStringLiteral(", using default configuration instead"));
        config = HapConfiguration{};
        // The secrets of every identity that was set aside stay under their
        // own names, so that its kept file can be put back.
        for (;;) {
            config->deviceId = HapSetupCode::generateDeviceId(uniform);
            const auto taken = credentials.read(CredentialService, privateKeyAccount(config->deviceId));
            if (taken.status == CredentialStore::Status::Unavailable)
                return fail(QStringLiteral("The credential store cannot be reached: %1").arg(taken.error));
            if (taken.status == CredentialStore::Status::NotFound)
                break;
        }
        config->setupId = HapSetupCode::generateSetupId(uniform);
        privateKey = HapCrypto::ed25519Generate().privateKey;
        code = HapSetupCode::isWellFormed(setupCode) && !HapSetupCode::isForbidden(setupCode)
            ? setupCode
            : HapSetupCode::generateCode(uniform);
        legacy = false;
        if (replaced)
            Diagnostics::log(LogArea::HomeKit,
                             QStringLiteral("The bridge has a new identity: Home apps that were paired "
                                            "with it before must add it again"));
    }

    // Whether this identity's own entries hold its secrets already, so
    // that only a change is written.
    const bool secretsStored = !storedFile.isEmpty() && !legacy && !legacyEntries;

    std::unique_ptr<HapDevice> device(new HapDevice(std::move(storage), credentials));
    device->m_config = std::move(*config);
    device->m_privateKey = privateKey;
    device->m_publicKey = HapCrypto::ed25519PublicKey(privateKey);
    device->m_config.publicKey = device->m_publicKey;
    device->m_storedFile = storedFile;
    device->m_secretsStored = secretsStored;
    device->m_setupCode = code;
    device->m_legacySecretsInFile = legacy;
    device->m_legacyEntries = legacyEntries;
    device->m_name = bridgeInfo.name;
    device->m_bridge = HapAccessory::bridge(bridgeInfo);
    device->m_bridge->setAid(1);
    if (device->m_publicKey.isEmpty())
        return fail(QStringLiteral("Cannot derive the long-term public key"));

    accessories.prepend(device->m_bridge);
    std::lock_guard lock(device->m_mutex);
    if (!device->checkLimitsLocked(accessories, error))
        return nullptr;
    device->m_accessories = accessories;
    device->assignAidsLocked(accessories);
    device->configurationChangedLocked();
    if (!device->storeLocked(error))
        return nullptr;
    return device;
}

QString HapDevice::setupCode() const
{
    std::lock_guard lock(m_mutex);
    return m_setupCode;
}

QString HapDevice::deviceId() const
{
    std::lock_guard lock(m_mutex);
    return m_config.deviceId;
}

QByteArray HapDevice::longTermPrivateKey() const
{
    std::lock_guard lock(m_mutex);
    return m_privateKey;
}

QByteArray HapDevice::longTermPublicKey() const
{
    std::lock_guard lock(m_mutex);
    return m_publicKey;
}

std::optional<HapPairing> HapDevice::pairing(const QByteArray &identifier) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &p : m_config.pairings)
        if (p.identifier == identifier)
            return p;
    return std::nullopt;
}

QList<HapPairing> HapDevice::pairings() const
{
    std::lock_guard lock(m_mutex);
    return m_config.pairings;
}

bool HapDevice::addPairing(const HapPairing &pairing)
{
    {
        std::lock_guard lock(m_mutex);
        const auto before = m_config.pairings;
        auto it = std::find_if(m_config.pairings.begin(), m_config.pairings.end(),
                               [&](const HapPairing &p) { return p.identifier == pairing.identifier; });
        if (it != m_config.pairings.end())
            *it = pairing;
        else if (m_config.pairings.size() >= MaxPairings)
            return false;
        else
            m_config.pairings.append(pairing);
        if (!storeLocked(nullptr)) {
            m_config.pairings = before;
            return false;
        }
    }
    advertisementChanged();
    return true;
}

bool HapDevice::removePairing(const QByteArray &identifier)
{
    {
        std::lock_guard lock(m_mutex);
        const auto before = m_config.pairings;
        const auto removed =
            m_config.pairings.removeIf([&](const HapPairing &p) { return p.identifier == identifier; });
        if (removed == 0)
            return true;
        if (!storeLocked(nullptr)) {
            m_config.pairings = before;
            return false;
        }
    }
    advertisementChanged();
    return true;
}

int HapDevice::failedSetupAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_config.failedSetupAttempts;
}

void HapDevice::countFailedSetupAttempt()
{
    std::lock_guard lock(m_mutex);
    if (m_config.failedSetupAttempts < INT_MAX)
        ++m_config.failedSetupAttempts;
    (void)storeLocked(nullptr); // a failure is logged there; the count holds in memory
}

bool HapDevice::checkLimitsLocked(const QList<std::shared_ptr<HapAccessory>> &accessories,
                                  QString *error) const
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (m_accessories.size() + accessories.size() > MaxAccessories)
        return fail(QStringLiteral("A device holds at most %1 accessories").arg(MaxAccessories));
    QSet<QString> serials;
    for (const auto &a : m_accessories)
        serials.insert(a->information().serialNumber);
    for (const auto &a : accessories) {
        const QString &serial = a->information().serialNumber;
        if (serials.contains(serial))
            return fail(QStringLiteral("Serial number %1 is already present").arg(serial));
        serials.insert(serial);
        if (a->services().size() > MaxServices)
            return fail(
                QStringLiteral("Accessory %1 has more than %2 services").arg(serial).arg(MaxServices));
        if (a->kind() == HapAccessoryKind::Television && a->inputCount() == 0)
            return fail(QStringLiteral("Television %1 has no input").arg(serial));
    }
    return true;
}

void HapDevice::assignAidsLocked(const QList<std::shared_ptr<HapAccessory>> &added)
{
    QSet<int> used;
    for (const auto &a : m_accessories)
        if (!added.contains(a) && a->aid() > 0)
            used.insert(a->aid());
    for (const auto &a : added) {
        if (a->aid() == 0)
            a->setAid(m_config.aidForSerialNumber.value(a->information().serialNumber, 0));
        if (a->aid() != 0 && used.contains(a->aid())) {
            Diagnostics::log(LogArea::Untagged,
                             QStringLiteral("Accessory %1 has a duplicate accessory ID %2, "
                                            "replacing with fresh IID")
                                 .arg(a->information().name)
                                 .arg(a->aid()));
            a->setAid(0);
        }
        if (a->aid() != 0)
            used.insert(a->aid());
    }
    for (const auto &a : added) {
        if (a->aid() == 0) {
            int next = std::max(m_config.lastAid + 1, 2);
            while (used.contains(next))
                ++next;
            m_config.lastAid = next;
            a->setAid(next);
            m_config.aidForSerialNumber.insert(a->information().serialNumber, next);
            used.insert(next);
        }
        a->attach(m_events);
    }
}

void HapDevice::configurationChangedLocked()
{
    const qint64 hash = databaseHash(m_accessories);
    if (hash != m_config.stableHash) {
        ++m_config.number; // wraps at 2^32
        m_config.stableHash = hash;
    }
    if (m_config.number == 0)
        m_config.number = 1;
}

bool HapDevice::erase()
{
    std::lock_guard lock(m_mutex);
    m_erased = true;
    return eraseFiles(m_storage, m_credentials, m_config.deviceId, nullptr);
}

bool HapDevice::eraseStored(const HapFileStorage &storage, CredentialStore &credentials, bool *removedFile)
{
    const auto file = storage.read();
    return eraseFiles(storage, credentials, deviceIdIn(file.data), removedFile);
}

bool HapDevice::eraseFiles(const HapFileStorage &storage, CredentialStore &credentials,
                           const QString &deviceId, bool *removedFile)
{
    bool clean = true;
    if (removedFile)
        *removedFile = false;
    QFile file(storage.path());
    if (file.exists()) {
        if (file.remove()) {
            if (removedFile)
                *removedFile = true;
        } else {
            Diagnostics::log(
                LogArea::HomeKit,
                QStringLiteral("Could not delete %1: %2").arg(storage.path(), file.errorString()));
            clean = false;
        }
    }
    // Only this identity's secrets: those of identities set aside with
    // their kept files stay, so that a kept file can still be put back.
    QStringList accounts{PrivateKeyAccount, SetupCodeAccount};
    if (!deviceId.isEmpty())
        accounts << privateKeyAccount(deviceId) << setupCodeAccount(deviceId);
    for (const QString &account : accounts) {
        QString why;
        if (credentials.remove(CredentialService, account, &why) != CredentialStore::Status::Ok) {
            Diagnostics::log(
                LogArea::HomeKit,
                QStringLiteral("Could not delete the %1 from the credential store: %2").arg(account, why));
            clean = false;
        }
    }
    return clean;
}

bool HapDevice::storeLocked(QString *error)
{
    if (m_erased) {
        if (error)
            *error = QStringLiteral("The bridge was reset");
        return false;
    }
    QString why;
    if (!m_secretsStored) {
        const auto keyStatus = m_credentials.write(CredentialService, privateKeyAccount(m_config.deviceId),
                                                   QString::fromLatin1(m_privateKey.toBase64()), &why);
        const auto codeStatus = keyStatus == CredentialStore::Status::Ok
            ? m_credentials.write(CredentialService, setupCodeAccount(m_config.deviceId), m_setupCode, &why)
            : keyStatus;
        m_secretsStored = codeStatus == CredentialStore::Status::Ok;
        // Moved: the fixed names now only repeat what this identity's own
        // entries hold.
        if (m_secretsStored && m_legacyEntries) {
            for (const QString &account : {PrivateKeyAccount, SetupCodeAccount}) {
                QString removeError;
                if (m_credentials.remove(CredentialService, account, &removeError)
                    != CredentialStore::Status::Ok)
                    Diagnostics::log(LogArea::HomeKit,
                                     QStringLiteral("Could not delete the %1 from the credential store: %2")
                                         .arg(account, removeError));
            }
            m_legacyEntries = false;
        }
    }
    if (m_secretsStored) {
        m_legacySecretsInFile = false;
    } else {
        why = QStringLiteral("Cannot store the bridge's secrets: ") + why;
        Diagnostics::log(LogArea::HomeKit, why);
        if (error)
            *error = why;
        // Without its secrets in either place the file would name an
        // identity that no longer exists: leave it as it was.
        if (!m_legacySecretsInFile)
            return false;
    }
    m_config.legacyPrivateKey = m_legacySecretsInFile ? m_privateKey : QByteArray();
    m_config.legacySetupCode = m_legacySecretsInFile ? m_setupCode : QString();
    const QByteArray data = m_config.encode(m_legacySecretsInFile);
    if (data.isEmpty()) {
        Diagnostics::log(LogArea::Untagged,
                         QStringLiteral("Error encoding configuration data: empty document"));
        if (error)
            *error = QStringLiteral("Cannot encode the configuration");
        return false;
    }
    // Each write is a chance to lose the file (a full disk, a crash): an
    // unchanged configuration is not written again.
    if (data == m_storedFile)
        return m_secretsStored;
    if (!m_storage.write(data, &why)) {
        why = QStringLiteral("Cannot write %1: %2").arg(m_storage.path(), why);
        Diagnostics::log(LogArea::HomeKit, why);
        if (error)
            *error = why;
        return false;
    }
    m_storedFile = data;
    return m_secretsStored;
}

bool HapDevice::addAccessories(const QList<std::shared_ptr<HapAccessory>> &accessories, QString *error)
{
    {
        std::lock_guard lock(m_mutex);
        if (!checkLimitsLocked(accessories, error))
            return false;
        m_accessories.append(accessories);
        assignAidsLocked(accessories);
        configurationChangedLocked();
        // A failure is logged there; the accessories are served all the
        // same, and the next change that can be stored stores them.
        (void)storeLocked(nullptr);
    }
    advertisementChanged();
    return true;
}

void HapDevice::removeAccessories(const QList<std::shared_ptr<HapAccessory>> &accessories, bool forget)
{
    {
        std::lock_guard lock(m_mutex);
        bool removedAny = false;
        for (const auto &a : accessories) {
            if (a == m_bridge || !m_accessories.removeOne(a))
                continue;
            removedAny = true;
            a->attach(nullptr);
            if (forget)
                m_config.aidForSerialNumber.remove(a->information().serialNumber);
        }
        if (!removedAny)
            return;
        configurationChangedLocked();
        (void)storeLocked(nullptr); // as in addAccessories
    }
    advertisementChanged();
}

QList<std::shared_ptr<HapAccessory>> HapDevice::accessories() const
{
    std::lock_guard lock(m_mutex);
    return m_accessories;
}

std::shared_ptr<HapAccessory> HapDevice::accessory(int aid) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &a : m_accessories)
        if (a->aid() == aid)
            return a;
    return nullptr;
}

QString HapDevice::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

void HapDevice::rename(const QString &name)
{
    {
        std::lock_guard lock(m_mutex);
        if (name == m_name)
            return;
        m_name = name;
    }
    if (auto info = m_bridge->service(HapServiceKind::AccessoryInformation))
        (void)info->characteristic(HapCharacteristicKind::Name)->setValue(name); // text always fits Name
    advertisementChanged();
}

QString HapDevice::setupId() const
{
    std::lock_guard lock(m_mutex);
    return m_config.setupId;
}

quint32 HapDevice::configurationNumber() const
{
    std::lock_guard lock(m_mutex);
    return m_config.number;
}

qint64 HapDevice::stableHash() const
{
    std::lock_guard lock(m_mutex);
    return m_config.stableHash;
}

HapDevice::TxtRecord HapDevice::txtRecord() const
{
    std::lock_guard lock(m_mutex);
    const QByteArray setupHash =
        QCryptographicHash::hash((m_config.setupId + m_config.deviceId).toUtf8(), QCryptographicHash::Sha512)
            .left(4)
            .toBase64();
    const int category = m_accessories.size() == 1 ? m_accessories.first()->category() : 2;
    return {
        {"c#", QByteArray::number(m_config.number)},
        {"ff", "0"},
        {"id", m_config.deviceId.toUtf8()},
        {"md", m_name.toUtf8()},
        {"pv", "1.0"},
        {"s#", "1"},
        {"sf", m_config.pairings.isEmpty() ? "1" : "0"},
        {"ci", QByteArray::number(category)},
        {"sh", setupHash},
    };
}

void HapDevice::setAdvertisementListener(std::function<void()> listener)
{
    std::lock_guard lock(m_listenerMutex);
    m_advertisementListener = std::move(listener);
}

void HapDevice::advertisementChanged()
{
    // Under the lock, so a listener that is being replaced is never called
    // afterwards; listeners only post and never block.
    std::lock_guard lock(m_listenerMutex);
    if (m_advertisementListener)
        m_advertisementListener();
}

qint64 HapDevice::databaseHash(const QList<std::shared_ptr<HapAccessory>> &accessories)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const auto &a : accessories) {
        hash.addData(QByteArray("A") + QByteArray::number(a->aid()));
        for (const auto &s : a->services()) {
            hash.addData(QByteArray("S") + QByteArray::number(s->iid()) + s->type().toLatin1());
            for (const auto &c : s->characteristics())
                hash.addData(QByteArray("C") + QByteArray::number(c->iid()) + c->traits().type);
        }
    }
    return qFromBigEndian<qint64>(hash.result().constData());
}
