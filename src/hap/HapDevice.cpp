/*
 * Keeps the bridge's accessory list, its pairing list and its configuration record behind one
 * mutex, and saves the configuration through HapIdentity after changes. create() loads the
 * identity, prepends the bridge accessory as identifier 1, checks limits, assigns accessory IDs,
 * rehashes and stores. addAccessories and removeAccessories repeat that check, assign, rehash and
 * store sequence. Methods ending in Locked expect the caller to hold m_mutex already. Changes that
 * alter the TXT record end with advertisementChanged(), called after m_mutex is released. A
 * pairing change is rolled back in memory when storing fails, whereas an accessory change stays in
 * effect.
 */
#include "hap/HapDevice.h"

#include "hap/HapValueEvents.h"
#include "platform/Diagnostics.h"

#include <QCryptographicHash>
#include <QSet>
#include <QtEndian>

// m_events is created once here and attached to each accessory as assignAidsLocked processes it.
HapDevice::HapDevice(HapIdentity identity)
    : m_events(std::make_shared<HapValueEvents>())
    , m_identity(std::move(identity))
{
}

HapDevice::~HapDevice()
{
    // Under the lock, passes nullptr to each accessory's attach, undoing the attach(m_events) made
    // in assignAidsLocked.
    std::lock_guard lock(m_mutex);
    for (const auto &a : m_accessories)
        a->attach(nullptr);
}

std::unique_ptr<HapDevice> HapDevice::create(const HapInformation &bridgeInfo, const QString &setupCode,
                                             HapFileStorage storage,
                                             QList<std::shared_ptr<HapAccessory>> accessories, QString *error,
                                             const HapDeviceOptions &options)
{
    if (!options.credentials) {
        if (error)
            *error = QStringLiteral("No credential store was given");
        return nullptr;
    }
    // An empty options.uniform falls back to the secure generator.
    const HapSetupCode::Uniform uniform =
        options.uniform ? options.uniform : HapSetupCode::Uniform(HapSetupCode::secureUniform);
    auto loaded = HapIdentity::load(std::move(storage), *options.credentials, setupCode, uniform, error);
    if (!loaded)
        return nullptr;
    std::unique_ptr<HapDevice> device(new HapDevice(std::move(loaded->identity)));
    device->m_config = std::move(loaded->configuration);
    device->m_name = bridgeInfo.name;
    device->m_bridge = HapAccessory::bridge(bridgeInfo);
    device->m_bridge->setAid(1);
    // Prepending puts the bridge first in assignAidsLocked, so it claims identifier 1 before any
    // other accessory. A later accessory already carrying 1 is logged and renumbered.
    accessories.prepend(device->m_bridge);

    // The lock is declared after device, so on every return it is released before device is
    // destroyed, and the destructor locks m_mutex again. The Locked helpers need the lock held
    // even though no other thread can see the device yet.
    std::lock_guard lock(device->m_mutex);
    // m_accessories is still empty, so the bridge counts toward the 100 and at most 99 further
    // accessories fit.
    if (!device->checkLimitsLocked(accessories, error))
        return nullptr;
    // The list is set before assignAidsLocked, which leaves the accessories passed as added out of
    // its set of used identifiers.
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
    return m_identity.setupCode();
}

QString HapDevice::deviceId() const
{
    std::lock_guard lock(m_mutex);
    return m_config.deviceId;
}

QByteArray HapDevice::longTermPrivateKey() const
{
    std::lock_guard lock(m_mutex);
    return m_identity.privateKey();
}

QByteArray HapDevice::longTermPublicKey() const
{
    std::lock_guard lock(m_mutex);
    return m_identity.publicKey();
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
        // The snapshot lets a failed store restore the list exactly as it was.
        const auto before = m_config.pairings;
        auto it = std::find_if(m_config.pairings.begin(), m_config.pairings.end(),
                               [&](const HapPairing &p) { return p.identifier == pairing.identifier; });
        // An existing identifier is replaced in place and does not count against the limit. With
        // MaxPairings entries, updating one still succeeds, while a new one is refused.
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
        // When nothing matched there is nothing to store or re-advertise, and the call still
        // reports success.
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
    // The count stops at INT_MAX instead of overflowing.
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
    // Existing and new accessories are counted together, so adding 10 to a device holding 95 is
    // refused as a whole.
    if (m_accessories.size() + accessories.size() > MaxAccessories)
        return fail(QStringLiteral("A device holds at most %1 accessories").arg(MaxAccessories));
    // Serial numbers must be unique both against the existing accessories and within the new list;
    // adding [A, A] fails on the second A.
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
    // Identifiers of accessories outside the added list are already taken, and the added
    // accessories must avoid them.
    QSet<int> used;
    for (const auto &a : m_accessories)
        if (!added.contains(a) && a->aid() > 0)
            used.insert(a->aid());
    for (const auto &a : added) {
        // An accessory without an identifier gets back the one remembered for its serial number,
        // or 0 when none is.
        if (a->aid() == 0)
            a->setAid(m_config.aidForSerialNumber.value(a->information().serialNumber, 0));
        if (a->aid() != 0 && used.contains(a->aid())) {
            Diagnostics::log(LogArea::HomeKit,
                             QStringLiteral("Accessory %1 has a duplicate accessory ID %2, "
                                            "replacing with fresh IID")
                                 .arg(a->information().name)
                                 .arg(a->aid()));
            a->setAid(0);
        }
        if (a->aid() != 0)
            used.insert(a->aid());
    }
    // The second pass gives the remaining accessories fresh identifiers, starting above lastAid
    // and never below 2 so that 1 stays with the bridge. With lastAid 5 and used {1, 6, 7}, the
    // next identifier is 8, which also becomes lastAid. Because lastAid only grows, a freed
    // identifier below it is not handed out again.
    for (const auto &a : added) {
        if (a->aid() == 0) {
            int next = std::max(m_config.lastAid + 1, 2);
            while (used.contains(next))
                ++next;
            m_config.lastAid = next;
            a->setAid(next);
            // Remembering the serial number lets a later removal and re-add get the same
            // identifier unless it is forgotten.
            m_config.aidForSerialNumber.insert(a->information().serialNumber, next);
            used.insert(next);
        }
        a->attach(m_events);
    }
}

void HapDevice::configurationChangedLocked()
{
    // The number changes only when the identifier structure changes, so repeating the same setup
    // keeps it.
    const qint64 hash = databaseHash(m_accessories);
    if (hash != m_config.stableHash) {
        ++m_config.number; // wraps at 2^32
        m_config.stableHash = hash;
    }
    // 0 is skipped; a number of 0xFFFFFFFF with a new hash wraps to 0 and becomes 1.
    if (m_config.number == 0)
        m_config.number = 1;
}

bool HapDevice::erase()
{
    std::lock_guard lock(m_mutex);
    return m_identity.erase();
}

QString HapDevice::storagePath() const
{
    std::lock_guard lock(m_mutex);
    return m_identity.path();
}

bool HapDevice::storeLocked(QString *error)
{
    return m_identity.store(m_config, error);
}

bool HapDevice::addAccessories(const QList<std::shared_ptr<HapAccessory>> &accessories, QString *error)
{
    {
        std::lock_guard lock(m_mutex);
        if (!checkLimitsLocked(accessories, error))
            return false;
        // Appending before assignAidsLocked matches create, and the new accessories are left out
        // of the used set.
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
            // The bridge is never removed, and accessories not in the list are ignored.
            if (a == m_bridge || !m_accessories.removeOne(a))
                continue;
            removedAny = true;
            a->attach(nullptr);
            // Dropping the remembered identifier means a later re-add of that serial number gets a
            // fresh one.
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
    // The characteristic is set after m_mutex is released. m_bridge is set only in create, so
    // reading it here needs no lock.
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
    // The setup hash is the first 4 bytes of SHA-512 over setupId followed by deviceId, in Base64,
    // which gives 8 characters.
    const QByteArray setupHash =
        QCryptographicHash::hash((m_config.setupId + m_config.deviceId).toUtf8(), QCryptographicHash::Sha512)
            .left(4)
            .toBase64();
    // m_accessories always starts with the bridge, so one entry means only the bridge is published
    // and its own category is used; otherwise the category is 2.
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
    // Only identifiers and type strings enter the hash, each marked by a letter, so value changes
    // never alter it. Reordering the accessories does alter it.
    for (const auto &a : accessories) {
        hash.addData(QByteArray("A") + QByteArray::number(a->aid()));
        for (const auto &s : a->services()) {
            hash.addData(QByteArray("S") + QByteArray::number(s->iid()) + s->type().toLatin1());
            for (const auto &c : s->characteristics())
                hash.addData(QByteArray("C") + QByteArray::number(c->iid()) + c->traits().type);
        }
    }
    // The first 8 bytes of the SHA-256 digest are read big-endian as a signed 64-bit value.
    return qFromBigEndian<qint64>(hash.result().constData());
}
