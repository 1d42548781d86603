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
    , m_bodies(m_settings.requestBodyBudget)
{
    m_settings.connection.bodies = &m_bodies;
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
    // Room in the system's queue for a burst as large as the connections
    // served at once.
    if (::bind(socket, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || ::listen(socket, std::max(128, m_settings.maxConnections)) != 0) {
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
        loop->post([loop = loop.get(), socket] { loop->adopt(socket); });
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

bool WebServerListener::admit(WebServerLoop &loop, WebServerConnection &connection)
{
    std::shared_ptr<WebServerLoop> evictFrom;
    quint64 evicted = 0;
    {
        std::lock_guard lock(m_registryMutex);
        if (int(m_registry.size()) >= m_settings.maxConnections) {
            // Idle or trickling clients must not lock the dashboard out: the
            // unanswered connection quiet the longest makes room; without
            // one, the answer whose reader stalled the longest.
            const Entry *oldest = nullptr;
            int oldestRank = WebServerConnection::keep;
            for (const auto &[id, entry] : m_registry) {
                const int rank = entry.connection->evictionRank();
                if (rank == WebServerConnection::keep || rank < oldestRank)
                    continue;
                // Of two equally quiet, the one open longer (the lower id) goes.
                const qint64 quiet = entry.connection->quietSinceNs();
                if (!oldest || rank > oldestRank || quiet < oldest->connection->quietSinceNs()
                    || (quiet == oldest->connection->quietSinceNs() && id < evicted)) {
                    oldest = &entry;
                    oldestRank = rank;
                    evicted = id;
                }
            }
            if (!oldest)
                return false;
            evictFrom = oldest->loop.lock();
            m_registry.erase(evicted);
        }
        m_registry.emplace(connection.id(), Entry{loop.weak_from_this(), &connection});
    }
    if (evictFrom)
        evictFrom->post([loop = evictFrom.get(), evicted] { loop->closeConnection(evicted); });
    return true;
}

void WebServerListener::forget(quint64 id)
{
    std::lock_guard lock(m_registryMutex);
    m_registry.erase(id);
}

void WebServerListener::acceptFailed(int error)
{
    if (!m_acceptFailed.exchange(true))
        Diagnostics::log(LogArea::Web, QStringLiteral("Server failed: ") + systemError(error));
}
