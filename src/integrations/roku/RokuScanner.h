#pragma once

#include "integrations/roku/RokuDeviceInfo.h"
#include "integrations/roku/RokuNetworkConfig.h"
#include "platform/Scheduler.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// Finds the televisions on the local network and follows their power state.
// Every 30 s an SSDP search runs on a pool thread; each address that answers
// is asked for its device information on the main thread, one after the
// other. Every 15 s each known television is asked for its power state.
// Main thread only, apart from the search itself.
class RokuScanner : public QObject
{
    Q_OBJECT
public:
    explicit RokuScanner(Scheduler &scheduler, RokuNetworkConfig config = {}, QObject *parent = nullptr);
    ~RokuScanner() override;

    // Hooks set by the owner; all are called on the main thread.
    // A television seen for the first time (once per serial number).
    std::function<void(const RokuDeviceInfo &info)> onDiscovered;
    // The result of each power poll of a known television (false when it failed).
    std::function<void(const QString &serial, bool powerOn)> onStateChanged;
    // A known television answered from another address.
    std::function<void(const QString &serial, const QString &ip)> onAddressChanged;

    // Searches now, then every 30 s; polls every 15 s. Call once.
    void start();

    // The search datagram for the configured group and port.
    static QByteArray searchMessage(const RokuNetworkConfig &config);
    // The host of the first LOCATION header of an SSDP answer, if any.
    static std::optional<QString> parseLocation(const QString &answer);
    // The blocking search: sends one datagram and returns the host of every
    // answer (duplicates kept, in order of arrival) until the deadline, the
    // answer limit, or `cancelled` is set.
    static QStringList runSSDPSearch(const RokuNetworkConfig &config,
                                     const std::atomic<bool> *cancelled = nullptr);

private:
    void discover();
    void queryAll(const QStringList &addresses, qsizetype index);
    void queryDevice(const QString &address, std::function<void()> done);
    void pollAll();
    void pollNext(const QList<std::pair<QString, QString>> &entries, qsizetype index);

    Scheduler &m_scheduler;
    RokuNetworkConfig m_config;
    QNetworkAccessManager *m_network;
    QMap<QString, QString> m_known; // serial number -> address; only grows
    std::unique_ptr<ScheduledTimer> m_discoveryTimer;
    std::unique_ptr<ScheduledTimer> m_pollTimer;
    // Set when the scanner goes, so a search under way stops early.
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
    // The searches' own threads, so they never hold up other pool work.
    // Declared last: it is destroyed first, waiting for a search to stop.
    QThreadPool m_searchPool;
};
