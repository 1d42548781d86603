#include "publishing/WebServerListener.h"

#include "platform/Diagnostics.h"
#include "publishing/WebServerLoop.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The running program's own file, for the line that says how to grant it a port.
QString programPath()
{
    const QString fromApp =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return fromApp.isEmpty() ? QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath() : fromApp;
}

} // namespace

WebServerListener::WebServerListener(Settings settings, Dispatch dispatch)
    : m_settings(std::move(settings))
    , m_dispatch(std::move(dispatch))
    , m_budget(m_settings.memoryBudget)
    , m_bodies(m_settings.requestBodyBudget, m_settings.requestBodyPerAddress)
{
    m_settings.connection.bodies = &m_bodies;
    // The upload that gives way is refused on its own loop.
    m_bodies.setGiveWay([this](quint64 id) {
        std::shared_ptr<WebServerLoop> loop;
        {
            std::lock_guard lock(m_registryMutex);
            if (const auto found = m_registry.find(id); found != m_registry.end())
                loop = found->second.loop.lock();
        }
        if (loop)
            loop->post([loop = loop.get(), id] { loop->giveWay(id); });
    });
    m_settings.connection.bytesRead = &m_bytesRead;
    const int loops = std::max(1, m_settings.ioThreads);
    for (int i = 0; i < loops; ++i) {
        m_loops.push_back(std::make_shared<WebServerLoop>(*this));
        m_loops.back()->start();
    }
    m_budget.setFreedHandler([this] {
        if (m_waiting.load() <= 0)
            return;
        for (const auto &loop : m_loops)
            loop->post([loop = loop.get()] { loop->retryWaiting(); });
    });
}

WebServerListener::~WebServerListener()
{
    stopListening();
    // Closing the connections gives memory back, which may post to other
    // loops: the handler goes only once every loop has stopped.
    for (const auto &loop : m_loops)
        loop->stop();
    m_budget.setFreedHandler({});
    m_loops.clear();
}

QString WebServerListener::bindFailure(quint16 port, int error, const QString &program)
{
    if (error == EACCES && port < 1024)
        return QStringLiteral(
                   "this program is not allowed to use port %1. Linux keeps ports below 1024 for "
                   "programs given that right; grant it once with "
                   "\"sudo setcap cap_net_bind_service=+ep %2\", or start it with \"make run\" as root")
            .arg(port)
            .arg(program);
    return systemError(error);
}

bool WebServerListener::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_socket >= 0)
        return true;
    const bool any = address == QHostAddress::Any || address == QHostAddress::AnyIPv6;
    const bool v6 = any || address.protocol() == QAbstractSocket::IPv6Protocol;
    int socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (socket < 0 && any) {
        // No IPv6 on this machine: every IPv4 address then.
        return listen(QHostAddress::AnyIPv4, port, error);
    }
    if (socket < 0) {
        *error = bindFailure(port, errno, programPath());
        return false;
    }
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (any) {
            const int off = 0; // IPv4 clients too
            ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            a->sin6_addr = in6addr_any;
        } else {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&a->sin6_addr, &bytes, sizeof bytes);
            a->sin6_scope_id = address.scopeId().toUInt();
        }
        length = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr =
            address == QHostAddress::AnyIPv4 ? htonl(INADDR_ANY) : htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    // Clients beyond the connections served at once wait in the system's
    // queue (as long as the system allows) until a place comes free.
    constexpr int listenQueue = 4096;
    if (::bind(socket, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::listen(socket, std::max(listenQueue, m_settings.maxConnections)) != 0) {
        const int failure = errno;
        ::close(socket);
        if (any && (failure == EAFNOSUPPORT || failure == EADDRNOTAVAIL))
            return listen(QHostAddress::AnyIPv4, port, error); // IPv6 is switched off here
        *error = bindFailure(port, failure, programPath());
        return false;
    }
    socklen_t boundLength = sizeof storage;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&storage), &boundLength);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    m_socket = socket;
    m_acceptFailed = false;
    for (const auto &loop : m_loops)
        loop->run([loop = loop.get(), socket] { loop->watchListeningSocket(socket); });
    return true;
}

void WebServerListener::stopListening()
{
    if (m_socket < 0)
        return;
    for (const auto &loop : m_loops)
        loop->run([loop = loop.get()] { loop->unwatchListeningSocket(); });
    // Every client whose connect succeeded gets its answer.
    while (true) {
        const int socket = ::accept4(m_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break; // EAGAIN: nothing is waiting any more
        }
        const auto &loop = m_loops[m_nextLoop++ % m_loops.size()];
        loop->post([loop = loop.get(), socket] { loop->adopt(socket, false); });
    }
    ::close(m_socket);
    m_socket = -1;
    m_port = 0;
}

int WebServerListener::openConnections() const
{
    std::lock_guard lock(m_registryMutex);
    return int(m_registry.size());
}

bool WebServerListener::claimPlace(const WebServerLoop &loop)
{
    std::shared_ptr<WebServerLoop> evictFrom;
    quint64 evicted = 0;
    {
        std::lock_guard lock(m_registryMutex);
        if (int(m_registry.size()) + m_claims < m_settings.maxConnections) {
            ++m_claims;
            return true;
        }
        m_full = true;
        // Idle or trickling clients must not lock the dashboard out, but a
        // client just accepted, whose request has not been read yet, is not
        // dropped for the next one. The connection chosen is closed by its
        // own loop, which looks again (its request may have been framed
        // meanwhile); the place it frees is announced then.
        const qint64 now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(this->now().time_since_epoch()).count();
        const qint64 quietEnough = now
            - std::chrono::duration_cast<std::chrono::nanoseconds>(WebServerConnection::evictableAfter)
                  .count();
        Entry *chosen = nullptr;
        int chosenRank = WebServerConnection::keep;
        qint64 chosenQuiet = 0;
        for (auto &[id, entry] : m_registry) {
            // The place this loop's client waits for is already being freed:
            // a connection stays registered for a moment after it is closed,
            // and then looks like one that must be kept, so choosing again
            // would close a second client for the same newcomer.
            if (entry.makesRoomFor == &loop)
                return false;
            if (entry.makesRoomFor)
                continue; // already making room for another loop's client
            const int rank = entry.connection->evictionRank();
            const qint64 quiet = entry.connection->quietSinceNs();
            if (rank == WebServerConnection::keep || rank < chosenRank
                || (rank == WebServerConnection::unansweredRequest && !entry.connection->wasRead()
                    && quiet > quietEnough))
                continue;
            // Of two equally quiet, the one open longer (the lower id) goes.
            if (!chosen || rank > chosenRank || quiet < chosenQuiet
                || (quiet == chosenQuiet && id < evicted)) {
                chosen = &entry;
                chosenRank = rank;
                chosenQuiet = quiet;
                evicted = id;
            }
        }
        if (chosen) {
            chosen->makesRoomFor = &loop;
            evictFrom = chosen->loop.lock();
        }
    }
    if (evictFrom)
        evictFrom->post([loop = evictFrom.get(), evicted] { loop->evict(evicted); });
    return false;
}

void WebServerListener::admit(WebServerLoop &loop, WebServerConnection &connection, bool claimed)
{
    std::lock_guard lock(m_registryMutex);
    if (claimed)
        --m_claims;
    m_registry.emplace(connection.id(), Entry{loop.weak_from_this(), &connection});
}

void WebServerListener::forget(quint64 id)
{
    {
        std::lock_guard lock(m_registryMutex);
        m_registry.erase(id);
    }
    placeMayBeFree();
}

void WebServerListener::spared(quint64 id)
{
    {
        std::lock_guard lock(m_registryMutex);
        if (const auto found = m_registry.find(id); found != m_registry.end())
            found->second.makesRoomFor = nullptr;
    }
    placeMayBeFree();
}

void WebServerListener::placeMayBeFree()
{
    if (!m_full.exchange(false))
        return;
    for (const auto &loop : m_loops)
        loop->post([loop = loop.get()] { loop->resumeAccepting(); });
}

void WebServerListener::acceptFailed(int error)
{
    if (!m_acceptFailed.exchange(true))
        Diagnostics::log(LogArea::Web, QStringLiteral("Server failed: ") + systemError(error));
}
