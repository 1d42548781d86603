/*
 * Implements the fake home tree's characteristics and its sensor builder. A read either completes
 * at once or waits in m_held until finishHeldReads. Either way, complete takes the error and fresh
 * value under the lock and runs the callback on a new std::thread kept in a file-wide list, which
 * waitForReads joins. Each characteristic guards its state with one mutex, since completions run
 * on other threads.
 */
#include "fakes/FakeHomeData.h"

#include <QUuid>

#include <thread>
#include <vector>

namespace FakeHomeData {

namespace {

// The threads the reads complete on; joined by waitForReads().
std::mutex threadsMutex;
std::vector<std::thread> readThreads;

void runOnItsOwnThread(std::function<void()> work)
{
    std::lock_guard lock(threadsMutex);
    readThreads.emplace_back(std::move(work));
}

} // namespace

void waitForReads()
{
    // Loops because a completion being joined may start further reads, which add threads after the
    // swap; it returns only when a swap finds none.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(threadsMutex);
            threads.swap(readThreads);
        }
        if (threads.empty())
            return;
        for (std::thread &thread : threads)
            thread.join();
    }
}

Characteristic::Characteristic(QString type, QVariant value)
    : m_type(std::move(type))
    , m_value(std::move(value))
{
}

QVariant Characteristic::value() const
{
    std::lock_guard lock(m_mutex);
    return m_value;
}

void Characteristic::setValue(const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    m_value = value;
}

void Characteristic::setReadError(std::optional<QString> error)
{
    std::lock_guard lock(m_mutex);
    m_readError = std::move(error);
}

void Characteristic::setFreshValue(std::optional<QVariant> value)
{
    std::lock_guard lock(m_mutex);
    m_freshValue = std::move(value);
}

void Characteristic::setCompletion(Completion completion)
{
    std::lock_guard lock(m_mutex);
    m_completion = completion;
}

int Characteristic::reads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

void Characteristic::readValue(std::function<void(const std::optional<QString> &)> completion)
{
    std::unique_lock lock(m_mutex);
    // The read is counted even when held, so reads() includes reads that have not completed yet.
    ++m_reads;
    if (m_completion == Completion::held) {
        m_held.append(std::move(completion));
        return;
    }
    // The lock is released first because complete takes the same mutex again.
    lock.unlock();
    complete(std::move(completion));
}

void Characteristic::finishHeldReads()
{
    QList<std::function<void(const std::optional<QString> &)>> held;
    {
        std::lock_guard lock(m_mutex);
        // The list is swapped out first, so reads started by these completions are held anew and
        // not finished by this call.
        held.swap(m_held);
    }
    for (auto &completion : held)
        complete(std::move(completion));
}

void Characteristic::complete(std::function<void(const std::optional<QString> &)> completion)
{
    std::optional<QString> error;
    {
        std::lock_guard lock(m_mutex);
        // An error takes precedence: a failing read leaves the value unchanged even with a fresh
        // value set. The fresh value is kept and stored again on every later successful read.
        error = m_readError;
        if (!error && m_freshValue)
            m_value = *m_freshValue;
    }
    // The error is captured now, so a later setReadError does not change what this completion
    // reports.
    runOnItsOwnThread([completion = std::move(completion), error] { completion(error); });
}

void Home::remove(const QUuid &id)
{
    // Removes every accessory with that id; an unknown id changes nothing.
    m_accessories.removeIf([&](const auto &accessory) { return accessory->uniqueIdentifier() == id; });
}

Sensor makeSensor(const QString &name, std::optional<QString> room, QVariant tempC,
                  std::optional<QVariant> humidity)
{
    Sensor sensor;
    sensor.temperature = std::make_shared<Characteristic>(HomeData::currentTemperatureType, std::move(tempC));
    // The first characteristic holds the string "name" as its value; temperature follows, then
    // humidity when given, all on a single service.
    QList<std::shared_ptr<HomeData::Characteristic>> characteristics{
        std::make_shared<Characteristic>(QStringLiteral("00000023-0000-1000-8000-0026BB765291"),
                                         QStringLiteral("name")),
        sensor.temperature};
    if (humidity) {
        sensor.humidity = std::make_shared<Characteristic>(HomeData::currentRelativeHumidityType, *humidity);
        characteristics.append(sensor.humidity);
    }
    // Each call draws a new random id, so two sensors with the same name are still different
    // accessories.
    sensor.accessory = std::make_shared<Accessory>(
        QUuid::createUuid(), name, std::move(room),
        QList<std::shared_ptr<HomeData::Service>>{std::make_shared<Service>(characteristics)});
    return sensor;
}

} // namespace FakeHomeData
