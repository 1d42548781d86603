#include "publishing/WebServerLoop.h"

#include "publishing/WebServerListener.h"

#include <cerrno>
#include <csignal>
#include <future>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = WebServerConnection::Clock;
using Next = WebServerConnection::Next;
using Phase = WebServerConnection::Phase;

// epoll's data for the two descriptors that are no connection.
char listeningTag;
char wakeTag;

// How often time limits are checked while connections are open.
constexpr int sweepMs = 100;
// Accepts per wake-up before the loop serves its connections again.
constexpr int acceptsPerTurn = 1;

} // namespace

WebServerLoop::WebServerLoop(WebServerListener &listener)
    : m_listener(listener)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wakeTag;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

WebServerLoop::~WebServerLoop()
{
    stop();
    ::close(m_wake);
    ::close(m_epoll);
}

void WebServerLoop::start()
{
    m_running = true;
    m_thread = std::thread([this] {
        // sendfile() has no MSG_NOSIGNAL: a peer gone mid-answer must give
        // EPIPE on this thread, not a signal that ends the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        loop();
    });
}

void WebServerLoop::stop()
{
    {
        std::lock_guard lock(m_tasksMutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    for (auto &[id, connection] : m_connections) {
        connection->close();
        m_listener.forget(id);
    }
    if (m_parked >= 0)
        ::close(std::exchange(m_parked, -1));
    m_connections.clear();
    m_closed.clear();
}

void WebServerLoop::post(std::function<void()> task)
{
    bool wasEmpty;
    {
        std::lock_guard lock(m_tasksMutex);
        if (m_stopped)
            return;
        wasEmpty = m_tasks.empty();
        m_tasks.push_back(std::move(task));
    }
    if (wasEmpty) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

void WebServerLoop::run(std::function<void()> task)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([task = std::move(task), done] {
        task();
        done->set_value();
    });
    {
        std::lock_guard lock(m_tasksMutex);
        if (m_stopped)
            return;
    }
    finished.wait();
}

void WebServerLoop::runTasks()
{
    // One read takes the whole count and clears it.
    quint64 count;
    [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_tasksMutex);
        tasks.swap(m_tasks);
    }
    for (auto &task : tasks)
        task();
}

void WebServerLoop::loop()
{
    epoll_event events[128];
    Clock::time_point lastSweep = m_listener.now();
    while (true) {
        {
            std::lock_guard lock(m_tasksMutex);
            if (m_stopped)
                break;
        }
        const int timeout = m_connections.empty() ? -1 : sweepMs;
        const int count = ::epoll_wait(m_epoll, events, int(std::size(events)), timeout);
        for (int i = 0; i < count; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &wakeTag) {
                runTasks();
                continue;
            }
            if (tag == &listeningTag) {
                acceptAll();
                continue;
            }
            auto &connection = *static_cast<WebServerConnection *>(tag);
            const Clock::time_point now = m_listener.now();
            switch (connection.phase()) {
            case Phase::reading:
            case Phase::lingering:
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    read(connection, now);
                break;
            case Phase::writing:
                handle(connection, events[i].events & EPOLLERR ? Next::close : connection.writable(now));
                break;
            case Phase::waitingForMemory:
            case Phase::handling:
                // Not watched for input here (a peer may half-close after its
                // request); only a connection that failed altogether ends.
                if (events[i].events & (EPOLLHUP | EPOLLERR))
                    finish(connection);
                break;
            case Phase::closed:
                break;
            }
        }
        const Clock::time_point now = m_listener.now();
        if (now - lastSweep >= std::chrono::milliseconds(sweepMs)) {
            lastSweep = now;
            sweep();
        }
        m_closed.clear();
        if (m_largeRequestsFreed > 0)
            m_listener.budget().freedElsewhere(std::exchange(m_largeRequestsFreed, 0));
    }
}

void WebServerLoop::watchListeningSocket(int socket)
{
    m_listening = socket;
    epoll_event event{};
    // One waiting client wakes one loop, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listeningTag;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event);
}

void WebServerLoop::unwatchListeningSocket()
{
    if (m_listening < 0)
        return;
    if (!std::exchange(m_acceptPaused, false))
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listening, nullptr);
    m_listening = -1;
    // Like every client that got through, it gets its answer.
    if (const int parked = std::exchange(m_parked, -1); parked >= 0)
        adopt(parked, false);
}

void WebServerLoop::resumeAccepting()
{
    if (m_listening < 0 || !std::exchange(m_acceptPaused, false))
        return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listeningTag;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listening, &event);
    acceptAll(); // the client kept aside first
}

void WebServerLoop::acceptAll()
{
    for (int i = 0; i < acceptsPerTurn && m_listening >= 0; ++i) {
        int socket = std::exchange(m_parked, -1);
        if (socket < 0) {
            socket = ::accept4(m_listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors or memory: the listener stays failed
                    // until it is stopped.
                    m_listener.acceptFailed(errno);
                    unwatchListeningSocket();
                }
                return;
            }
        }
        if (!m_listener.claimPlace(*this)) {
            // Every place is taken by a connection that may not be dropped:
            // this client is kept aside, unread, and the others wait in the
            // listen queue until a place comes free.
            m_parked = socket;
            if (!std::exchange(m_acceptPaused, true))
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listening, nullptr);
            return;
        }
        adopt(socket, true);
    }
}

void WebServerLoop::adopt(int socket, bool claimed)
{
    const Clock::time_point now = m_listener.now();
    auto owned = std::make_unique<WebServerConnection>(socket, m_listener.nextId(),
                                                       m_listener.settings().connection, now);
    WebServerConnection &connection = *owned;
    m_listener.admit(*this, connection, claimed);
    m_connections.emplace(connection.id(), std::move(owned));
    // A client sends its request as soon as it is connected, so it is
    // mostly here already: read now, which spares a turn of the loop, and
    // the watch too when it is answered and closed at once.
    read(connection, now);
    if (connection.phase() != Phase::closed && connection.watchedEvents < 0)
        watch(connection, EPOLLIN);
}

void WebServerLoop::read(WebServerConnection &connection, Clock::time_point now)
{
    const bool fresh = !connection.wasRead();
    handle(connection, connection.readable(now));
    // Once read, it may make room for a client kept waiting.
    if (fresh && connection.wasRead())
        m_listener.placeMayBeFree();
}

void WebServerLoop::watch(WebServerConnection &connection, unsigned events)
{
    // One system call per change, none when nothing changes: small answers
    // cost a handful of calls each, and these were a good part of them.
    if (connection.watchedEvents == int(events))
        return;
    epoll_event event{};
    event.events = events;
    event.data.ptr = &connection;
    ::epoll_ctl(m_epoll, connection.watchedEvents < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection.socket(),
                &event);
    connection.watchedEvents = int(events);
}

void WebServerLoop::handle(WebServerConnection &connection, Next next)
{
    switch (next) {
    case Next::wait:
        return;
    case Next::framed:
        dispatch(connection);
        return;
    case Next::refused:
        handle(connection,
               connection.respond(connection.takeRefusal(), m_listener.budget(), m_listener.now()));
        return;
    case Next::wantWrite:
        watch(connection, EPOLLOUT);
        return;
    case Next::answered:
        watch(connection, EPOLLIN); // to hear the peer close
        m_listener.placeMayBeFree(); // an answered connection may make room
        return;
    case Next::close:
        finish(connection);
        return;
    }
}

void WebServerLoop::dispatch(WebServerConnection &connection)
{
    const Clock::time_point now = m_listener.now();
    // A small answer from memory costs less than handing it to a pool
    // thread and back.
    if (connection.phase() == Phase::reading && m_listener.settings().atOnce) {
        if (std::optional<WebServerResponse> answer =
                m_listener.settings().atOnce(connection.request().header())) {
            connection.releaseBody();
            handle(connection, connection.respond(std::move(*answer), m_listener.budget(), now));
            return;
        }
    }
    watch(connection, 0);
    if (!m_listener.budget().tryReserve(m_listener.settings().answerReserve)) {
        // Answers already held fill the budget: this one waits for room.
        if (connection.phase() != Phase::waitingForMemory) {
            connection.setPhase(Phase::waitingForMemory, now);
            m_waiting.push_back(connection.id());
            m_listener.waitingChanged(+1);
        }
        return;
    }
    connection.setPhase(Phase::handling, now);
    connection.holdsReservation = true;
    const quint64 id = connection.id();
    std::weak_ptr<WebServerLoop> self = weak_from_this();
    const auto limit = m_listener.dispatch(
        connection.request().header(), connection.takeBody(),
        [self, id](std::optional<WebServerResponse> response) {
            // Whichever thread made the answer, the connection's own loop sends it.
            if (auto loop = self.lock())
                loop->post([loop = loop.get(), id, response = std::move(response)]() mutable {
                    loop->deliver(id, std::move(response));
                });
        });
    connection.setHandlingDeadline(limit ? std::optional(now + *limit) : std::nullopt);
}

void WebServerLoop::deliver(quint64 id, std::optional<WebServerResponse> response)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || found->second->phase() != Phase::handling)
        return; // closed meanwhile
    WebServerConnection &connection = *found->second;
    connection.releaseBody(); // the handler is done with it
    if (!response) {
        finish(connection);
        return;
    }
    const Next next = connection.respond(std::move(*response), m_listener.budget(), m_listener.now());
    // Only now: the room passes from the reservation to what the answer
    // holds, and no waiting request can take it in between.
    releaseReservation(connection);
    handle(connection, next);
}

void WebServerLoop::retryWaiting()
{
    std::vector<quint64> waiting = std::exchange(m_waiting, {});
    for (size_t i = 0; i < waiting.size(); ++i) {
        const auto found = m_connections.find(waiting[i]);
        if (found != m_connections.end() && found->second->phase() == Phase::waitingForMemory) {
            dispatch(*found->second);
            if (found->second->phase() == Phase::waitingForMemory) {
                // Still no room: this one and the rest keep their turn.
                m_waiting.insert(m_waiting.begin(), waiting.begin() + qsizetype(i), waiting.end());
                return;
            }
        }
        m_listener.waitingChanged(-1);
    }
}

void WebServerLoop::evict(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    // Chosen from another thread a moment ago; its request may have been
    // framed since, and then it is served after all.
    if (found->second->evictionRank() != WebServerConnection::keep)
        finish(*found->second);
    else
        m_listener.spared(id);
}

void WebServerLoop::giveWay(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found != m_connections.end())
        handle(*found->second, found->second->giveWay());
}

void WebServerLoop::finish(WebServerConnection &connection)
{
    const quint64 id = connection.id();
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    // Closing the socket also ends its watch.
    releaseReservation(connection);
    connection.close();
    if (const qint64 received = connection.requestBytes(); received >= 1024 * 1024)
        m_largeRequestsFreed += received; // given back once deleted, after this turn
    m_listener.forget(id);
    // Deleted after this turn: events of the same turn may still name it.
    m_closed.push_back(std::move(found->second));
    m_connections.erase(found);
}

void WebServerLoop::releaseReservation(WebServerConnection &connection)
{
    if (std::exchange(connection.holdsReservation, false))
        m_listener.budget().unreserve(m_listener.settings().answerReserve);
}

void WebServerLoop::sweep()
{
    // Connections that were too fresh to make room may have grown quiet.
    if (m_acceptPaused)
        m_listener.placeMayBeFree();
    const Clock::time_point now = m_listener.now();
    std::vector<WebServerConnection *> expired;
    for (auto &[id, connection] : m_connections)
        if (connection->expired(now))
            expired.push_back(connection.get());
    for (WebServerConnection *connection : expired)
        finish(*connection);
}
