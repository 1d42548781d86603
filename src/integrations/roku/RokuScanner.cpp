/*
 * Finds televisions by SSDP and keeps a map from serial number to address, which it polls for
 * power state. discover runs the blocking search on a pool thread and posts the list of hosts to
 * the scheduler. queryAll then asks each host for its device information one at a time, and each
 * answer either adds a new serial or updates its address. pollAll walks a copy of that map the
 * same way, using a short-lived controller per television. A shared atomic flag and the pool
 * declared last let the destructor stop a search under way and wait for it.
 */
#include "integrations/roku/RokuScanner.h"

#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuHttp.h"
#include "platform/Diagnostics.h"

#include <QPointer>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds discoveryInterval = 30s;
constexpr std::chrono::seconds pollInterval = 15s;
constexpr std::size_t answerBufferBytes = 4096;
// How often a waiting search looks whether its scanner is gone.
constexpr std::chrono::milliseconds cancelCheckInterval = 100ms;

// Closes the socket on every return path of the search, including the early failures.
class SocketCloser
{
public:
    explicit SocketCloser(int fd)
        : m_fd(fd)
    {
    }
    ~SocketCloser() { ::close(m_fd); }
    SocketCloser(const SocketCloser &) = delete;
    SocketCloser &operator=(const SocketCloser &) = delete;

private:
    int m_fd;
};

} // namespace

RokuScanner::RokuScanner(Scheduler &scheduler, RokuNetworkConfig config, QObject *parent)
    : QObject(parent)
    , m_scheduler(scheduler)
    , m_config(std::move(config))
    , m_network(RokuHttp::makeNetwork(this))
{
    // Searches mostly sit in poll, so a low priority keeps them from competing with other work.
    m_searchPool.setThreadPriority(QThread::LowPriority);
}

RokuScanner::~RokuScanner()
{
    // The search checks this flag at least every cancelCheckInterval, so the pool's destructor,
    // which runs next, waits at most about that long.
    m_gone->store(true);
}

void RokuScanner::start()
{
    discover();
    // The scheduled callbacks check a guarded pointer, so a timer that fires after the scanner is
    // destroyed does nothing.
    QPointer<RokuScanner> self(this);
    m_discoveryTimer = m_scheduler.schedule(discoveryInterval, true, [self] {
        if (self)
            self->discover();
    });
    m_pollTimer = m_scheduler.schedule(pollInterval, true, [self] {
        if (self)
            self->pollAll();
    });
}

QByteArray RokuScanner::searchMessage(const RokuNetworkConfig &config)
{
    return QByteArrayLiteral("M-SEARCH * HTTP/1.1\r\n") + "HOST: " + config.ssdpGroup.toLatin1() + ':'
        + QByteArray::number(config.ssdpPort) + "\r\n" + "MAN: \"ssdp:discover\"\r\n" + "ST: roku:ecp\r\n"
        + "MX: 3\r\n" + "\r\n";
}

std::optional<QString> RokuScanner::parseLocation(const QString &answer)
{
    static const QString header = QStringLiteral("location:");
    const QStringList lines = answer.split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        // Lowercasing the line makes the header name match in any case, as HTTP header names are
        // case-insensitive.
        if (!line.toLower().startsWith(header))
            continue;
        QString value = line.mid(header.size());
        const auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        qsizetype first = 0;
        qsizetype last = value.size();
        while (first < last && isBlank(value.at(first)))
            ++first;
        while (last > first && isBlank(value.at(last - 1)))
            --last;
        value = value.mid(first, last - first);
        const QUrl url(value, QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty())
            return url.host();
    }
    return std::nullopt;
}

QStringList RokuScanner::runSSDPSearch(const RokuNetworkConfig &config, const std::atomic<bool> *cancelled)
{
    const auto isCancelled = [cancelled] { return cancelled && cancelled->load(); };

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP: failed to create socket"));
        return {};
    }
    SocketCloser closer(fd);

    const int reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP: failed to set socket options"));
        return {};
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick a free port; the answers are sent back to it directly, not to
    // the group.
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP: failed to bind socket"));
        return {};
    }

    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(config.ssdpPort);
    if (::inet_pton(AF_INET, config.ssdpGroup.toLatin1().constData(), &group.sin_addr) != 1) {
        Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP: invalid search address"));
        return {};
    }
    const QByteArray message = searchMessage(config);
    if (::sendto(fd, message.constData(), message.size(), 0, reinterpret_cast<const sockaddr *>(&group),
                 sizeof group)
        != message.size()) {
        Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP: failed to send search"));
        return {};
    }
    Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP search sent, waiting for responses..."));

    // One deadline for the whole search: a host that keeps sending cannot
    // hold this thread beyond it.
    const auto deadline = std::chrono::steady_clock::now() + config.searchDeadline;
    QStringList addresses;
    std::array<char, answerBufferBytes> buffer{};
    int answers = 0;
    // The limit counts datagrams, not addresses, so answers without a LOCATION header still use it
    // up.
    while (answers < config.maxSearchAnswers && !isCancelled()) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining <= 0ms)
            break;
        pollfd waiting{fd, POLLIN, 0};
        // The wait is capped at cancelCheckInterval, so cancellation is noticed within 100 ms even
        // when nothing arrives.
        const int ready = ::poll(&waiting, 1, int(std::min(remaining, cancelCheckInterval).count()));
        if (ready < 0 && errno != EINTR)
            break;
        // An interrupted or timed-out poll loops back, which recomputes the remaining time and
        // checks cancellation again.
        if (ready <= 0)
            continue;
        // A datagram longer than the 4096-byte buffer is cut short, and any LOCATION header past
        // that point is lost.
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        if (received == 0)
            break; // an empty datagram ends the search
        ++answers;
        // Invalid UTF-8 decodes to empty text, which has no LOCATION header, so such a datagram
        // only counts toward the limit.
        const QString text = RokuHttp::decodeUtf8(QByteArray(buffer.data(), received));
        if (const auto host = parseLocation(text))
            addresses.append(*host);
    }

    Diagnostics::log(LogArea::Roku, QStringLiteral("SSDP found %1 device(s)").arg(addresses.size()));
    return addresses;
}

void RokuScanner::discover()
{
    QPointer<RokuScanner> self(this);
    Scheduler *scheduler = &m_scheduler;
    // The task captures copies of the config and of the flag pointer, so it never reads scanner
    // fields from the pool thread; self is used only in the posted callback.
    m_searchPool.start([self, scheduler, config = m_config, gone = m_gone] {
        if (gone->load())
            return;
        const QStringList addresses = runSSDPSearch(config, gone.get());
        // A scanner destroyed during the search posts nothing, so its results are dropped.
        if (gone->load())
            return;
        scheduler->post([self, addresses] {
            if (self)
                self->queryAll(addresses, 0);
        });
    });
}

void RokuScanner::queryAll(const QStringList &addresses, qsizetype index)
{
    if (index >= addresses.size())
        return;
    // Each device is queried only after the previous one has finished, by moving to the next index
    // from inside its callback.
    queryDevice(addresses.at(index), [this, addresses, index] { queryAll(addresses, index + 1); });
}

void RokuScanner::queryDevice(const QString &address, std::function<void()> done)
{
    RokuController::fetchInfo(
        *m_network, address, m_config, this,
        [this, address, done = std::move(done)](const std::optional<RokuDeviceInfo> &info,
                                                const QString &error) {
            if (!info) {
                Diagnostics::log(LogArea::Roku,
                                 QStringLiteral("Failed to query ") + address + QStringLiteral(": ") + error);
                done();
                return;
            }
            // The same host may answer several times in one search, so each serial is checked
            // against m_known; insert overwrites the stored address when the television has moved.
            const auto known = m_known.constFind(info->serial);
            const bool isNew = known == m_known.constEnd();
            const bool moved = !isNew && *known != address;
            m_known.insert(info->serial, address);

            // A hook may destroy the scanner, so the chain goes on only if the guarded pointer is
            // still set.
            QPointer<RokuScanner> self(this);
            if (isNew) {
                Diagnostics::log(LogArea::Roku,
                                 QStringLiteral("Discovered: ") + info->name + QStringLiteral(" at ")
                                     + address + QStringLiteral(" (serial: ") + info->serial
                                     + QStringLiteral(")"));
                if (onDiscovered)
                    onDiscovered(*info);
            } else if (moved && onAddressChanged) {
                onAddressChanged(info->serial, address);
            }
            if (self)
                done();
        });
}

void RokuScanner::pollAll()
{
    QList<std::pair<QString, QString>> entries;
    // A snapshot of the map is used, so hooks that add televisions while a poll chain runs do not
    // disturb its iteration.
    for (auto it = m_known.cbegin(); it != m_known.cend(); ++it)
        entries.append({it.key(), it.value()});
    pollNext(entries, 0);
}

void RokuScanner::pollNext(const QList<std::pair<QString, QString>> &entries, qsizetype index)
{
    if (index >= entries.size())
        return;
    const QString serial = entries.at(index).first;
    const QString address = entries.at(index).second;
    // The controller exists for one request only; deleteLater in its own callback defers the
    // deletion until that callback has returned.
    auto *controller = new RokuController(address, serial, QString(), m_config, m_network, this);
    controller->fetchPowerState([this, controller, serial, entries, index](bool on) {
        controller->deleteLater();
        QPointer<RokuScanner> self(this);
        if (onStateChanged)
            onStateChanged(serial, on);
        if (self)
            pollNext(entries, index + 1);
    });
}
