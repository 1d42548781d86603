#pragma once

#include "integrations/mysa/MysaClient.h"

#include <QObject>

#include <functional>
#include <memory>

class Preferences;
class Scheduler;
class SensorStore;

// The thermostats as a source of the hub's sensors: the user's switch
// ("mysaEnabled"), the cloud client and the polling that brings their
// readings into the hub's list.
//
// Polling fetches at once, then one 60 s after each answer by the wall
// clock, so a suspend does not hold the next one back. Answers that arrive
// after polling stopped or restarted are dropped. Main thread only.
class Thermostats : public QObject
{
    Q_OBJECT
public:
    // The sign-in and the fetch, where a test replaces the cloud client's.
    struct Cloud
    {
        std::function<bool()> signedIn;
        std::function<void(MysaClient::DevicesCompletion done)> fetch;
    };

    // Over the cloud client, owned from now on; polls at once when the
    // switch is on and the client holds a sign-in.
    Thermostats(SensorStore &store, Preferences &preferences, Scheduler &scheduler,
                std::unique_ptr<MysaClient> client, QObject *parent = nullptr);
    // Over `cloud` alone, with no client (never signed in where `cloud`
    // leaves a part out).
    Thermostats(SensorStore &store, Preferences &preferences, Scheduler &scheduler, Cloud cloud,
                QObject *parent = nullptr);
    // Over the client, with the parts of `cloud` that are given in place of
    // the client's.
    Thermostats(SensorStore &store, Preferences &preferences, Scheduler &scheduler,
                std::unique_ptr<MysaClient> client, Cloud cloud, QObject *parent = nullptr);
    ~Thermostats() override;

    // The cloud client; null only where a test left it out.
    MysaClient *client() const { return m_client.get(); }

    // Stores "mysaEnabled" first; when it cannot be stored (a line says why)
    // nothing changes and the answer is false. True (re)starts polling;
    // false stops it and drops the thermostats from the hub's list.
    bool enabled() const { return m_enabled; }
    bool setEnabled(bool enabled);

    void startPolling();
    void stopPolling();
    bool isPolling() const { return m_task != nullptr; }
    // One fetch now when signed in; failures are printed. The answer is
    // dropped when the switch is off by the time it arrives.
    void pollNow();

signals:
    void enabledChanged();

private:
    struct PollingTask;

    bool signedIn() const;
    void pollOnce(const std::shared_ptr<PollingTask> &task);
    void waitForNextPoll(const std::shared_ptr<PollingTask> &task);

    SensorStore &m_store;
    Preferences &m_preferences;
    Scheduler &m_scheduler;
    std::unique_ptr<MysaClient> m_client;
    Cloud m_cloud;
    bool m_enabled = false;
    std::shared_ptr<PollingTask> m_task;
};
