#pragma once

#include "integrations/homedata/HomeData.h"

#include <QList>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A home tree for tests of the home-data readers. Reads complete on threads
// of their own, like the platform framework's, or are held until the test
// lets them finish. Everything but the reads is changed on the test's thread.
namespace FakeHomeData {

class Characteristic final : public HomeData::Characteristic
{
public:
    enum class Completion { otherThread, held };

    Characteristic(QString type, QVariant value);

    QString characteristicType() const override { return m_type; }
    QVariant value() const override;
    void readValue(std::function<void(const std::optional<QString> &error)> completion) override;

    void setValue(const QVariant &value);
    // A read fails with this description, when set (the value stays).
    void setReadError(std::optional<QString> error);
    // A successful read stores this value first, when set.
    void setFreshValue(std::optional<QVariant> value);
    void setCompletion(Completion completion);
    int reads() const;
    // Completes the held reads, each on a thread of its own.
    void finishHeldReads();

private:
    void complete(std::function<void(const std::optional<QString> &)> completion);

    const QString m_type;
    mutable std::mutex m_mutex;
    QVariant m_value;
    std::optional<QString> m_readError;
    std::optional<QVariant> m_freshValue;
    Completion m_completion = Completion::otherThread;
    int m_reads = 0;
    QList<std::function<void(const std::optional<QString> &)>> m_held;
};

class Service final : public HomeData::Service
{
public:
    explicit Service(QList<std::shared_ptr<HomeData::Characteristic>> characteristics)
        : m_characteristics(std::move(characteristics))
    {
    }
    QList<std::shared_ptr<HomeData::Characteristic>> characteristics() const override
    {
        return m_characteristics;
    }

private:
    QList<std::shared_ptr<HomeData::Characteristic>> m_characteristics;
};

class Accessory final : public HomeData::Accessory
{
public:
    Accessory(QUuid id, QString name, std::optional<QString> room,
              QList<std::shared_ptr<HomeData::Service>> services)
        : m_id(id)
        , m_name(std::move(name))
        , m_room(std::move(room))
        , m_services(std::move(services))
    {
    }
    QUuid uniqueIdentifier() const override { return m_id; }
    QString name() const override { return m_name; }
    std::optional<QString> roomName() const override { return m_room; }
    QList<std::shared_ptr<HomeData::Service>> services() const override { return m_services; }

private:
    QUuid m_id;
    QString m_name;
    std::optional<QString> m_room;
    QList<std::shared_ptr<HomeData::Service>> m_services;
};

class Home final : public HomeData::Home
{
public:
    explicit Home(QString name)
        : m_name(std::move(name))
    {
    }
    QString name() const override { return m_name; }
    QList<std::shared_ptr<HomeData::Accessory>> accessories() const override { return m_accessories; }

    void add(std::shared_ptr<HomeData::Accessory> accessory) { m_accessories.append(std::move(accessory)); }
    void remove(const QUuid &id);

private:
    QString m_name;
    QList<std::shared_ptr<HomeData::Accessory>> m_accessories;
};

class Manager final : public HomeData::Manager
{
public:
    QList<std::shared_ptr<HomeData::Home>> homes() const override { return m_homes; }
    void setHomesUpdated(std::function<void()> homesUpdated) override
    {
        m_homesUpdated = std::move(homesUpdated);
    }

    void add(std::shared_ptr<HomeData::Home> home) { m_homes.append(std::move(home)); }
    // The user allowed access, or the homes changed.
    void deliverHomes()
    {
        if (m_homesUpdated)
            m_homesUpdated();
    }

private:
    QList<std::shared_ptr<HomeData::Home>> m_homes;
    std::function<void()> m_homesUpdated;
};

// Waits until every read completion started so far has run.
void waitForReads();

// A sensor accessory: a temperature characteristic and, when `humidity` is
// set, a humidity one, on one service.
struct Sensor
{
    std::shared_ptr<Accessory> accessory;
    std::shared_ptr<Characteristic> temperature;
    std::shared_ptr<Characteristic> humidity;
};
Sensor makeSensor(const QString &name, std::optional<QString> room, QVariant tempC,
                  std::optional<QVariant> humidity = std::nullopt);

} // namespace FakeHomeData
