/*
 * Publishes one DNS-SD service through the Avahi daemon, each publication with its own Avahi
 * threaded poll and client. The constructor creates the poll and the client and starts the poll
 * thread. From then on the client and entry-group callbacks run on that thread: they register the
 * service, take an alternative name on a collision and report the new name once the group is
 * established. When the daemon disconnects, a one-second timeout replaces the client, which
 * registers again once it reaches the running state. updateTxt may come from any thread and takes
 * the poll lock unless it already runs on the poll thread.
 */
#include "platform/BonjourAvahi.h"

#include "platform/Diagnostics.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>
#include <thread>

namespace {

// Removes every trailing dot, not just one, so "_hap._tcp." becomes "_hap._tcp" and "local."
// becomes "local".
QByteArray withoutTrailingDot(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    while (bytes.endsWith('.'))
        bytes.chop(1);
    return bytes;
}

// Each add puts the pair at the front of the list, so the list is reversed at the end to keep the
// record's order. The caller owns the result and frees it with avahi_string_list_free.
AvahiStringList *stringList(const BonjourPublication::TxtRecord &txt)
{
    AvahiStringList *list = nullptr;
    for (const auto &[key, value] : txt)
        list = avahi_string_list_add_pair_arbitrary(list, key.constData(),
                                                    reinterpret_cast<const uint8_t *>(value.constData()),
                                                    size_t(value.size()));
    return avahi_string_list_reverse(list);
}

class AvahiPublication final : public BonjourPublication
{
public:
    AvahiPublication(const Bonjour::Service &service, Bonjour::RenameHandler onRenamed)
        : m_name(service.name.toUtf8())
        , m_type(withoutTrailingDot(service.type))
        , m_domain(withoutTrailingDot(service.domain))
        , m_port(service.port)
        , m_txt(service.txt)
        , m_onRenamed(std::move(onRenamed))
    {
        // Without a poll nothing else is created and m_started stays false, so updateTxt does
        // nothing and the destructor frees nothing.
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) {
            Diagnostics::log(LogArea::Bonjour, QStringLiteral("Cannot start the Avahi poll"));
            return;
        }
        int error = 0;
        // AVAHI_CLIENT_NO_FAIL lets the client be created while no daemon runs; it then waits in
        // the CONNECTING state that onClientState reports.
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
                                    &AvahiPublication::clientChanged, this, &error);
        if (!m_client) {
            Diagnostics::log(LogArea::Bonjour,
                             QStringLiteral("Cannot reach Avahi: %1; the Home app cannot find the bridge")
                                 .arg(QString::fromUtf8(avahi_strerror(error))));
            return;
        }
        // Set before the poll starts, so callbacks on the poll thread record its id, while any
        // callback made inside avahi_client_new above does not.
        m_started.store(true);
        avahi_threaded_poll_start(m_poll);
    }

    ~AvahiPublication() override
    {
        // The poll is stopped first so no callback runs while the client and its group are freed.
        if (m_poll)
            avahi_threaded_poll_stop(m_poll);
        if (m_client)
            avahi_client_free(m_client); // frees the entry group as well
        if (m_poll)
            avahi_threaded_poll_free(m_poll);
    }

    void updateTxt(const TxtRecord &txt) override
    {
        // Before a successful start there is no poll to lock, so the update is dropped and m_txt
        // keeps its old value.
        if (!m_started.load())
            return;
        // Avahi's lock is not recursive: its own thread already holds it.
        const bool onPollThread = std::this_thread::get_id() == m_pollThread.load();
        if (!onPollThread)
            avahi_threaded_poll_lock(m_poll);
        // The record is stored even when nothing is published yet, so the next registerService
        // publishes the new one.
        m_txt = txt;
        // Only a group that already holds the service can be updated; a missing or empty group
        // gets the new record when registerService next runs.
        if (m_group && !avahi_entry_group_is_empty(m_group)) {
            AvahiStringList *list = stringList(m_txt);
            const int rc = avahi_entry_group_update_service_txt_strlst(
                m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), m_name.constData(),
                m_type.constData(), m_domain.constData(), list);
            avahi_string_list_free(list);
            if (rc < 0)
                Diagnostics::log(LogArea::Bonjour,
                                 QStringLiteral("Cannot update the TXT record: %1")
                                     .arg(QString::fromUtf8(avahi_strerror(rc))));
        }
        if (!onPollThread)
            avahi_threaded_poll_unlock(m_poll);
    }

private:
    // Avahi's C callbacks carry the publication as their user pointer.
    static void clientChanged(AvahiClient *client, AvahiClientState state, void *self)
    {
        static_cast<AvahiPublication *>(self)->onClientState(client, state);
    }
    static void groupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
    {
        static_cast<AvahiPublication *>(self)->onGroupState(group, state);
    }

    // Callbacks run on the poll thread once it started; before that,
    // avahi_client_new() may call them on the constructing thread.
    void notePollThread()
    {
        if (m_started.load())
            m_pollThread.store(std::this_thread::get_id());
    }

    void onClientState(AvahiClient *client, AvahiClientState state)
    {
        notePollThread();
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            m_waitReported = false;
            registerService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is changing or in conflict: the entries are withdrawn, and
            // registerService adds them again when the client returns to RUNNING.
            if (m_group)
                avahi_entry_group_reset(m_group);
            break;
        case AVAHI_CLIENT_FAILURE:
            Diagnostics::log(LogArea::Bonjour,
                             QStringLiteral("Avahi failed: %1")
                                 .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(client)))));
            // The daemon went away (restarted, upgraded): this client is dead;
            // a new one waits for the daemon and publishes again.
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED)
                scheduleReconnect();
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The client waits for the daemon to appear on the bus and then
            // publishes; without this line that wait would look like a hang.
            if (!m_waitReported) {
                m_waitReported = true;
                Diagnostics::log(LogArea::Bonjour,
                                 QStringLiteral("No Avahi daemon on the system bus: the Home "
                                                "app cannot find the bridge until avahi-daemon runs"));
            }
            break;
        }
    }

    void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state)
    {
        notePollThread();
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            // m_renamed is set only by takeAlternativeName, so the handler runs once per rename,
            // after the new name has been established.
            if (m_renamed && m_onRenamed) {
                m_renamed = false;
                m_onRenamed(QString::fromUtf8(m_name));
            }
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host holds the name on the network, so the next alternative name is taken
            // and the service is registered again under it.
            takeAlternativeName();
            registerService(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            Diagnostics::log(LogArea::Bonjour,
                             QStringLiteral("Cannot publish %1: %2")
                                 .arg(QString::fromUtf8(m_name),
                                      QString::fromUtf8(avahi_strerror(
                                          avahi_client_errno(avahi_entry_group_get_client(group))))));
            break;
        default:
            break;
        }
    }

    // Arms a one-second timeout on the poll that calls reconnect; it fires on the poll thread,
    // where Avahi's lock is already held.
    void scheduleReconnect()
    {
        struct timeval when;
        avahi_elapse_time(&when, 1000, 0);
        const AvahiPoll *api = avahi_threaded_poll_get(m_poll);
        api->timeout_new(api, &when, &AvahiPublication::reconnect, this);
    }

    // Frees the dead client and makes a new one; if that fails outright, another attempt follows a
    // second later. The new client publishes through onClientState when it reaches RUNNING.
    static void reconnect(AvahiTimeout *timeout, void *self)
    {
        auto *p = static_cast<AvahiPublication *>(self);
        p->notePollThread();
        const AvahiPoll *api = avahi_threaded_poll_get(p->m_poll);
        api->timeout_free(timeout);
        // Avahi frees the group with its client, so the pointer is cleared and registerService
        // creates a new group for the new client.
        p->m_group = nullptr; // freed with its client
        if (p->m_client)
            avahi_client_free(p->m_client);
        int error = 0;
        p->m_client =
            avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &AvahiPublication::clientChanged, p, &error);
        if (!p->m_client)
            p->scheduleReconnect();
    }

    void takeAlternativeName()
    {
        // avahi_alternative_service_name returns a newly allocated name, for example "Bridge"
        // becomes "Bridge #2"; it is copied and then released with avahi_free.
        char *next = avahi_alternative_service_name(m_name.constData());
        m_name = QByteArray(next);
        avahi_free(next);
        m_renamed = true;
    }

    // Adds the service under m_name and takes the next alternative name after each local
    // collision, for up to 100 names. The first other result ends the loop: a success is
    // committed, and an error is logged.
    void registerService(AvahiClient *client)
    {
        if (!m_group)
            m_group = avahi_entry_group_new(client, &AvahiPublication::groupChanged, this);
        if (!m_group) {
            Diagnostics::log(LogArea::Bonjour, QStringLiteral("Cannot create an Avahi entry group"));
            return;
        }
        // Clears entries from an earlier registration so the same group can be filled again after
        // a collision or a host-name change.
        avahi_entry_group_reset(m_group);
        for (int attempt = 0; attempt < 100; ++attempt) {
            AvahiStringList *list = stringList(m_txt);
            int rc = avahi_entry_group_add_service_strlst(
                m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), m_name.constData(),
                m_type.constData(), m_domain.constData(), nullptr, m_port, list);
            avahi_string_list_free(list);
            if (rc == AVAHI_ERR_COLLISION) {
                takeAlternativeName();
                continue;
            }
            // The commit runs only after a successful add, and rc then holds the code of whichever
            // call failed, for the log.
            if (rc < 0 || (rc = avahi_entry_group_commit(m_group)) < 0)
                Diagnostics::log(LogArea::Bonjour,
                                 QStringLiteral("Cannot publish %1: %2")
                                     .arg(QString::fromUtf8(m_name), QString::fromUtf8(avahi_strerror(rc))));
            return;
        }
    }

    // Changes on each collision; updateTxt addresses the published service by its current value.
    QByteArray m_name;
    const QByteArray m_type;
    const QByteArray m_domain;
    const quint16 m_port;
    TxtRecord m_txt;
    Bonjour::RenameHandler m_onRenamed;
    bool m_renamed = false;
    bool m_waitReported = false; // once per wait for the daemon
    AvahiThreadedPoll *m_poll = nullptr;
    AvahiClient *m_client = nullptr;
    AvahiEntryGroup *m_group = nullptr;
    // Atomic because updateTxt reads it on other threads while the poll thread may write it.
    std::atomic<bool> m_started{false};
    // Holds the default thread id until the first callback on the poll thread, so until then
    // updateTxt counts as off the poll thread and takes the lock.
    std::atomic<std::thread::id> m_pollThread{};
};

} // namespace

std::unique_ptr<BonjourPublication> BonjourAvahi::publish(const Service &service, RenameHandler onRenamed)
{
    return std::make_unique<AvahiPublication>(service, std::move(onRenamed));
}
