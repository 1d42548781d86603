#pragma once

#include "hub/RokuTV.h"
#include "integrations/roku/RokuNetworkConfig.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class RokuScanner;
class Scheduler;
class SensorStore;
struct RokuDeviceInfo;

// The televisions on the local network: the list the panel shows, the
// scanner that finds them and follows their power, and the commands the
// panel sends. Each television is published to the hub's HomeKit bridge,
// when there is one, with the same command sender the list holds.
//
// A television is listed at its first discovery, in order of discovery, and
// stays listed with the address and name of that discovery; its power
// follows every power poll and the panel's commands. Main thread only.
class Televisions : public QObject
{
    Q_OBJECT
public:
    // `config`: the ports and group of the search and the commands.
    Televisions(SensorStore &store, Scheduler &scheduler, RokuNetworkConfig config = {},
                QObject *parent = nullptr);
    ~Televisions() override;

    const QList<RokuTV> &list() const { return m_list; }
    // Shows these televisions instead, without searching (what a test or a
    // view under construction needs).
    void setList(const QList<RokuTV> &tvs);

    // Creates, wires and starts the scanner; once.
    void start();
    const std::shared_ptr<RokuScanner> &scanner() const { return m_scanner; }

    // The panel's tile: the set is shown in its new state at once and the
    // key goes out after the tap has returned; nothing waits for it.
    void togglePower(const QString &serial);

signals:
    void changed();

private:
    void discovered(const RokuDeviceInfo &info);
    void powerPolled(const QString &serial, bool powerOn);
    void addressChanged(const QString &serial, const QString &ip);

    SensorStore &m_store;
    Scheduler &m_scheduler;
    RokuNetworkConfig m_config;
    QList<RokuTV> m_list;
    std::shared_ptr<RokuScanner> m_scanner;
};
