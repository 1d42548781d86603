#include "hub/Thermostats.h"

#include "hub/SensorStore.h"
#include "hub/StoredChoice.h"
#include "integrations/mysa/MysaFailure.h"
#include "platform/Diagnostics.h"
#include "platform/Preferences.h"
#include "platform/Scheduler.h"
#include "platform/SettingsKeys.h"

#include <QPointer>

using namespace std::chrono_literals;

namespace {
constexpr auto kPollInterval = 60s;
// The wait between two polls sleeps on timers that stop while the computer
// is suspended; it wakes at least this often to look at the wall clock, so a
// poll due during a suspend comes this soon after the resume.
constexpr auto kPollWake = 5s;
} // namespace

// One run of the polling loop. Cancelling it ends its sleep at once; the
// answer of a fetch already under way is dropped.
struct Thermostats::PollingTask
{
    bool cancelled = false;
    QDateTime nextFetch;
    std::unique_ptr<ScheduledTimer> sleep;

    void cancel()
    {
        cancelled = true;
        sleep.reset();
    }
};

Thermostats::Thermostats(SensorStore &store, Preferences &preferences, Scheduler &scheduler,
                         std::unique_ptr<MysaClient> client, QObject *parent)
    : Thermostats(store, preferences, scheduler, std::move(client), Cloud{}, parent)
{
}

Thermostats::Thermostats(SensorStore &store, Preferences &preferences, Scheduler &scheduler, Cloud cloud,
                         QObject *parent)
    : Thermostats(store, preferences, scheduler, nullptr, std::move(cloud), parent)
{
}

Thermostats::Thermostats(SensorStore &store, Preferences &preferences, Scheduler &scheduler,
                         std::unique_ptr<MysaClient> client, Cloud cloud, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_preferences(preferences)
    , m_scheduler(scheduler)
    , m_client(std::move(client))
    , m_cloud(std::move(cloud))
{
    m_enabled = preferences.boolValue(SettingsKeys::mysaEnabled);
    if (MysaClient *client = m_client.get()) {
        if (!m_cloud.signedIn)
            m_cloud.signedIn = [client] { return client->isAuthenticated(); };
        if (!m_cloud.fetch)
            m_cloud.fetch = [client](MysaClient::DevicesCompletion done) {
                client->fetchDevices(std::move(done));
            };
        // A sign-in that waited for a locked keyring polls once it is back.
        connect(client, &MysaClient::signInRestored, this, [this] {
            if (m_enabled && !m_task)
                startPolling();
        });
    }
    if (m_enabled && signedIn())
        startPolling();
}

Thermostats::~Thermostats()
{
    if (m_task)
        m_task->cancel();
}

bool Thermostats::signedIn() const
{
    return m_cloud.signedIn && m_cloud.signedIn();
}

bool Thermostats::setEnabled(bool enabled)
{
    if (!storeChoice(m_preferences, SettingsKeys::mysaEnabled, enabled))
        return false;
    if (m_enabled != enabled) {
        m_enabled = enabled;
        emit enabledChanged();
    }
    if (enabled) {
        startPolling();
    } else {
        stopPolling();
        m_store.removeMysaSensors();
    }
    return true;
}

void Thermostats::startPolling()
{
    if (m_task)
        m_task->cancel();
    auto task = std::make_shared<PollingTask>();
    m_task = task;
    // Like a task, the loop begins after the current work, not inside this call.
    m_scheduler.post([self = QPointer<Thermostats>(this), task] {
        if (self && !task->cancelled)
            self->pollOnce(task);
    });
}

void Thermostats::stopPolling()
{
    if (m_task)
        m_task->cancel();
    m_task.reset();
}

void Thermostats::pollOnce(const std::shared_ptr<PollingTask> &task)
{
    if (!m_cloud.fetch)
        return;
    m_cloud.fetch([self = QPointer<Thermostats>(this), task](const QList<MysaDeviceState> &devices,
                                                             const std::optional<MysaFailure> &failure) {
        // An answer that arrives after the source was switched off or the
        // loop restarted would bring back thermostats the user removed.
        if (!self || task->cancelled)
            return;
        if (failure)
            Diagnostics::log(LogArea::Mysa, QStringLiteral("Poll error: ") + describe(*failure));
        else
            self->m_store.applyMysaDevices(devices);
        task->nextFetch = self->m_scheduler.now().addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval).count());
        self->waitForNextPoll(task);
    });
}

void Thermostats::waitForNextPoll(const std::shared_ptr<PollingTask> &task)
{
    constexpr qint64 interval = std::chrono::milliseconds(kPollInterval).count();
    const QDateTime now = m_scheduler.now();
    qint64 left = now.msecsTo(task->nextFetch);
    if (left > interval) {
        // The wall clock was set back: wait one interval from now.
        task->nextFetch = now.addMSecs(interval);
        left = interval;
    }
    if (left <= 0) {
        pollOnce(task);
        return;
    }
    std::weak_ptr<PollingTask> weakTask = task;
    const auto nap = std::min(std::chrono::milliseconds(left), std::chrono::milliseconds(kPollWake));
    task->sleep = m_scheduler.schedule(nap, false, [self = QPointer<Thermostats>(this), weakTask] {
        const auto task = weakTask.lock();
        if (self && task && !task->cancelled)
            self->waitForNextPoll(task);
    });
}

void Thermostats::pollNow()
{
    if (!signedIn() || !m_cloud.fetch)
        return;
    m_cloud.fetch([self = QPointer<Thermostats>(this)](const QList<MysaDeviceState> &devices,
                                                       const std::optional<MysaFailure> &failure) {
        if (!self || !self->m_enabled)
            return;
        if (failure)
            Diagnostics::log(LogArea::Mysa, QStringLiteral("Immediate poll error: ") + describe(*failure));
        else
            self->m_store.applyMysaDevices(devices);
    });
}
