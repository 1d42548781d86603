/*
 * Reads the current temperature and, where the accessory has one, the relative humidity of every
 * accessory that has a current-temperature characteristic, in every home the manager reports. The
 * constructor hooks the manager's homes-updated callback, and each delivery marks the reader
 * authorized, reads everything at once and schedules a fresh repeating 180 s timer that reads
 * again. Reads complete on the framework's threads, so their completions hold the accessory and
 * humidity characteristic only weakly and check a shared gone flag that the destructor sets. They
 * post their result to the main thread through the scheduler, where report() builds the display
 * name and passes degrees Fahrenheit to onUpdate.
 */
#include "integrations/homedata/HomePodReader.h"

#include "platform/Diagnostics.h"

#include <QMetaType>
#include <QPointer>

#include <chrono>
#include <cmath>

namespace {

using namespace std::chrono_literals;

// Period of the repeating timer that homesUpdated() schedules anew at each delivery.
constexpr std::chrono::seconds refreshInterval = 180s;

// The value as a finite number, when it is one.
std::optional<double> numberValue(const QVariant &value)
{
    // Only numeric variant types count; a string such as "21.5" gives none even though it would
    // convert, and NaN or infinity are rejected too.
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong: {
        const double number = value.toDouble();
        if (std::isfinite(number))
            return number;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

HomePodReader::HomePodReader(Scheduler &scheduler, std::unique_ptr<HomeData::Manager> manager,
                             QObject *parent)
    : QObject(parent)
    , m_scheduler(scheduler)
    , m_manager(std::move(manager))
{
    // The manager may call back after the reader is gone, so the callback checks a guarded pointer
    // instead of holding this.
    QPointer<HomePodReader> self(this);
    m_manager->setHomesUpdated([self] {
        if (self)
            self->homesUpdated();
    });
    if (m_manager->isAvailable())
        Diagnostics::log(LogArea::HomePod, QStringLiteral("HMHomeManager initialized, delegate set"));
    else
        Diagnostics::log(LogArea::HomePod,
                         QStringLiteral("HomeKit home data is not available on this platform"));
}

HomePodReader::~HomePodReader()
{
    // Set first, so completions still running on the framework's threads stop before touching
    // anything; they share ownership of the flag, so it outlives the reader.
    m_gone->store(true);
    // The empty function leaves the manager with no callback that refers to this reader.
    m_manager->setHomesUpdated({});
}

QString HomePodReader::displayName(const QString &accessoryName, const std::optional<QString> &roomName,
                                   const QString &homeName)
{
    // Room "Kitchen" in home "Home" with accessory "Sensor" gives "Kitchen — Sensor"; room
    // "Default Room", room "Home" or no room gives "Sensor".
    if (roomName && *roomName != QLatin1String("Default Room") && *roomName != homeName)
        return *roomName + QStringLiteral(" \u2014 ") + accessoryName;
    return accessoryName;
}

void HomePodReader::homesUpdated()
{
    Diagnostics::log(
        LogArea::HomePod,
        QStringLiteral("homeManagerDidUpdateHomes fired, homes: %1").arg(m_manager->homes().size()));
    // Only the first delivery flips the flag and emits; later deliveries just read again.
    if (!m_isAuthorized) {
        m_isAuthorized = true;
        emit isAuthorizedChanged();
    }
    fetchAll();
    QPointer<HomePodReader> self(this);
    // The previous timer is released before the next one is scheduled, so each delivery starts the
    // 180 s count over.
    m_refreshTimer.reset();
    m_refreshTimer = m_scheduler.schedule(refreshInterval, true, [self] {
        if (self)
            self->fetchAll();
    });
}

void HomePodReader::fetchAll()
{
    // Null homes and accessories are skipped; each accessory's reads are started without waiting
    // for the others.
    for (const auto &home : m_manager->homes()) {
        if (!home)
            continue;
        for (const auto &accessory : home->accessories()) {
            if (accessory)
                fetchAccessory(accessory, home);
        }
    }
}

void HomePodReader::fetchAccessory(const std::shared_ptr<HomeData::Accessory> &accessory,
                                   const std::shared_ptr<HomeData::Home> &home)
{
    // Every characteristic of every service is scanned; with several of one type the last one
    // found is used.
    std::shared_ptr<HomeData::Characteristic> temperature;
    std::shared_ptr<HomeData::Characteristic> humidity;
    for (const auto &service : accessory->services()) {
        if (!service)
            continue;
        for (const auto &characteristic : service->characteristics()) {
            if (!characteristic)
                continue;
            const QString type = characteristic->characteristicType();
            if (type == HomeData::currentTemperatureType)
                temperature = characteristic; // the last one found wins
            else if (type == HomeData::currentRelativeHumidityType)
                humidity = characteristic;
        }
    }
    // An accessory with only a humidity characteristic is not read at all.
    if (!temperature)
        return; // not a sensor

    // The completions run on the framework's threads: they read their own
    // characteristic there and hand the report to the main thread.
    QPointer<HomePodReader> self(this);
    Scheduler *scheduler = &m_scheduler;
    std::weak_ptr<HomeData::Accessory> weakAccessory = accessory;
    std::weak_ptr<HomeData::Characteristic> weakHumidity = humidity;
    // The posted task holds the home and the accessory strongly until it runs, so report() can
    // dereference both; the reader itself is checked again on the main thread.
    auto handOver = [self, scheduler, home](std::shared_ptr<HomeData::Accessory> accessory, double tempC,
                                            double humidity) {
        scheduler->post([self, home, accessory = std::move(accessory), tempC, humidity] {
            if (self)
                self->report(*accessory, *home, tempC, humidity);
        });
    };
    // The temperature characteristic is held strongly so its value can be read here; a read error
    // or a departed reader drops the whole pass.
    temperature->readValue([gone = m_gone, temperature, weakAccessory, weakHumidity,
                            handOver](const std::optional<QString> &error) {
        if (error || gone->load())
            return;
        auto accessory = weakAccessory.lock();
        if (!accessory)
            return; // removed while the read was under way
        // A temperature that is not a number is no reading: skip this pass.
        const std::optional<double> tempC = numberValue(temperature->value());
        if (!tempC)
            return;
        // With no humidity characteristic, or one already gone, the reading goes out with 0 %
        // humidity.
        auto humidity = weakHumidity.lock();
        if (!humidity) {
            handOver(std::move(accessory), *tempC, 0);
            return;
        }
        // Dropping the strong reference lets the accessory go away during the second read; the
        // inner completion locks it again.
        accessory.reset(); // held weakly again while the humidity is read
        // The error is ignored on purpose; a value that is not a number reports 0 %.
        humidity->readValue(
            [gone, weakAccessory, weakHumidity, handOver, tempC = *tempC](const std::optional<QString> &) {
                // A failed humidity read still reports, with the last known value.
                if (gone->load())
                    return;
                auto accessory = weakAccessory.lock();
                if (!accessory)
                    return;
                double percent = 0;
                if (auto humidity = weakHumidity.lock())
                    percent = numberValue(humidity->value()).value_or(0);
                handOver(std::move(accessory), tempC, percent);
            });
    });
}

void HomePodReader::report(const HomeData::Accessory &accessory, const HomeData::Home &home, double tempC,
                           double humidity)
{
    const QString name = displayName(accessory.name(), accessory.roomName(), home.name());
    // Celsius is turned into Fahrenheit here: 20 °C gives 20 × 9 / 5 + 32 = 68 °F. Nothing is
    // reported while onUpdate is unset.
    if (onUpdate)
        onUpdate(accessory.uniqueIdentifier(), name, tempC * 9 / 5 + 32, humidity);
}
