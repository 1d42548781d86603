#pragma once

#include "integrations/homedata/HomeData.h"
#include "platform/Scheduler.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// Reads the current temperature (and relative humidity, where there is one)
// of every accessory in the user's homes that reports a temperature, when
// the home data first arrives, at every later delivery and every 180 s.
// Main thread only; the reads complete on the framework's threads and their
// reports come back to the main thread.
class HomePodReader : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)
public:
    // `manager` is the platform's home data (on Linux, HomeData::UnavailableManager).
    HomePodReader(Scheduler &scheduler, std::unique_ptr<HomeData::Manager> manager,
                  QObject *parent = nullptr);
    ~HomePodReader() override;

    // True from the first delivery of homes on.
    bool isAuthorized() const { return m_isAuthorized; }
    // False where the platform has no home data at all (Linux): the reader
    // then never reads anything.
    bool isAvailable() const { return m_manager->isAvailable(); }

    // One accessory's reading: (identifier, display name, °F, % humidity).
    std::function<void(const QUuid &id, const QString &name, double tempF, double humidity)> onUpdate;

    // Reads every accessory of every home; the reads complete independently.
    void fetchAll();

    // "Room — Accessory" when the accessory has a room other than "Default
    // Room" and other than the home's name; else the accessory's name.
    static QString displayName(const QString &accessoryName, const std::optional<QString> &roomName,
                               const QString &homeName);

signals:
    void isAuthorizedChanged();

private:
    void homesUpdated();
    void fetchAccessory(const std::shared_ptr<HomeData::Accessory> &accessory,
                        const std::shared_ptr<HomeData::Home> &home);
    void report(const HomeData::Accessory &accessory, const HomeData::Home &home, double tempC,
                double humidity);

    Scheduler &m_scheduler;
    std::unique_ptr<HomeData::Manager> m_manager;
    std::unique_ptr<ScheduledTimer> m_refreshTimer;
    bool m_isAuthorized = false;
    // Set when the reader goes; reads completing later stop there.
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
};
