#include "publishing/WebServer.h"

#include "platform/Diagnostics.h"
#include "publishing/DashboardRoutes.h"
#include "publishing/DashboardUrl.h"
#include "publishing/RouteParsing.h"
#include "publishing/WebServerListener.h"
#include "publishing/WebServerResponse.h"

#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <malloc.h>
#include <mutex>

namespace {

int ioThreadsFor(int wanted)
{
    if (wanted > 0)
        return wanted;
    return std::clamp(QThread::idealThreadCount() / 2, 1, 4);
}

// The method and target of a request line, or none when it has fewer than
// two parts.
std::optional<std::pair<QStringView, QStringView>> requestLine(const QString &header)
{
    const QStringView firstLine = QStringView(header).split(u"\r\n", Qt::SkipEmptyParts).value(0);
    const auto parts = firstLine.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return std::nullopt;
    return std::pair{parts[0], parts[1]};
}

// Host and port of an authority ("host", "host:port", "[v6]:port"); port 80
// when none is given. None when it cannot be read.
std::optional<std::pair<QString, int>> hostAndPort(QStringView authority)
{
    QStringView host = authority;
    QStringView port;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        host = authority.first(close + 1);
        const QStringView rest = authority.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return std::nullopt;
        port = rest.mid(1);
    } else if (const qsizetype colon = authority.lastIndexOf(u':'); colon >= 0) {
        host = authority.first(colon);
        port = authority.mid(colon + 1);
    }
    if (host.isEmpty())
        return std::nullopt;
    int number = 80;
    if (!port.isEmpty()) {
        if (port.size() > 5
            || !std::all_of(port.begin(), port.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return std::nullopt;
        number = port.toInt();
    }
    return std::pair{host.toString().toLower(), number};
}

// Whether an Origin names this server as the request reached it (its Host
// header, over plain HTTP).
bool isOwnOrigin(const QString &origin, const std::optional<QString> &host)
{
    const QString scheme = QStringLiteral("http://");
    if (!host || !origin.startsWith(scheme, Qt::CaseInsensitive))
        return false;
    const QStringView authority = QStringView(origin).mid(scheme.size());
    if (authority.contains(u'/'))
        return false;
    const auto own = hostAndPort(*host);
    return own && hostAndPort(authority) == own;
}

bool isNameCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'.';
}

// Refuses a request whose Host is not a local name, then a write from
// another site.
std::optional<WebServerResponse> screenRequest(const QString &header, const QString &hostName)
{
    const std::optional<QString> host = WebServerFramer::headerValue(QStringLiteral("Host"), header);
    if (host && !host->isEmpty() && !WebServer::isLocalHost(*host, hostName))
        return WebServerResponse::plain("421 Misdirected Request", "Misdirected Request");
    return WebServer::refuseCrossSiteWrite(header);
}

} // namespace

bool WebServer::isLocalHost(const QString &host, const QString &hostName)
{
    const auto parsed = hostAndPort(host);
    if (!parsed)
        return false;
    QString name = parsed->first;
    if (name.startsWith(u'[')) {
        in6_addr address{};
        return name.endsWith(u']')
            && ::inet_pton(AF_INET6, name.mid(1, name.size() - 2).toLatin1().constData(), &address) == 1;
    }
    if (name.endsWith(u'.'))
        name.chop(1); // the root of the name space, as in "hub.local."
    if (name.isEmpty() || !std::all_of(name.cbegin(), name.cend(), isNameCharacter))
        return false;
    in_addr address{};
    if (::inet_pton(AF_INET, name.toLatin1().constData(), &address) == 1)
        return true;
    if (!name.contains(u'.') || name == u"localhost" || name.compare(hostName, Qt::CaseInsensitive) == 0)
        return true;
    // Suffixes that public DNS never delegates to anyone.
    for (const QStringView suffix : {u".local", u".lan", u".home", u".internal", u".home.arpa"}) {
        if (name.endsWith(suffix) && name.size() > suffix.size())
            return true;
    }
    return false;
}

std::optional<WebServerResponse> WebServer::refuseCrossSiteWrite(const QString &header)
{
    const auto line = requestLine(header);
    if (!line || line->first == u"GET" || line->first == u"HEAD" || line->first == u"OPTIONS")
        return std::nullopt;
    const auto fetchSite = WebServerFramer::headerValue(QStringLiteral("Sec-Fetch-Site"), header);
    const auto origin = WebServerFramer::headerValue(QStringLiteral("Origin"), header);
    const bool crossSite = (fetchSite && fetchSite->compare(u"cross-site", Qt::CaseInsensitive) == 0)
        || (origin && !isOwnOrigin(*origin, WebServerFramer::headerValue(QStringLiteral("Host"), header)));
    if (!crossSite)
        return std::nullopt;
    return WebServerResponse::plain("403 Forbidden", "Forbidden");
}

WebServer::WebServer(SensorDatabase &database, SensorStore &store, Options options, Preferences &preferences)
    : m_options(options)
    , m_routes(std::make_unique<DashboardRoutes>(database, store, preferences, options.mainThreadWait))
{
    // Request bodies grow to megabytes on the I/O threads and most are
    // dropped unfinished. glibc raises its mmap threshold each time such a
    // block is freed, after which large bodies grow inside the heap, are
    // copied as they grow and leave their old blocks resident: the process
    // then held about twice the body budget. A fixed threshold keeps every
    // large block in its own mapping, given back the moment it is freed.
    static std::once_flag fixedThreshold;
    std::call_once(fixedThreshold, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
    WebServerListener::Settings settings;
    settings.connection.limits = options.limits;
    settings.connection.idleTimeout = options.idleTimeout;
    settings.connection.headerTimeout = options.headerTimeout;
    settings.connection.smallBodyBytes = options.smallBodyBytes;
    settings.connection.minBodyRate = options.minBodyRate;
    settings.connection.bodyRateWindow = options.bodyRateWindow;
    settings.connection.screen = [hostName = options.hostName](const QString &header) {
        return screenRequest(header, hostName);
    };
    settings.connection.tooLarge = DashboardRoutes::tooLarge(options.limits.maxBodyBytes);
    settings.connection.busy = DashboardRoutes::busy();
    settings.atOnce = [this](const QString &header) { return answerAtOnce(header); };
    settings.clock = options.clock;
    settings.maxConnections = options.maxConnections;
    settings.ioThreads = ioThreadsFor(options.ioThreads);
    settings.memoryBudget = options.answerMemory;
    settings.requestBodyBudget = options.requestBodyMemory;
    settings.requestBodyPerAddress = options.requestBodyMemoryPerAddress > 0
        ? options.requestBodyMemoryPerAddress
        : options.requestBodyMemory / 2;
    settings.answerReserve = std::min<qint64>(settings.answerReserve, options.answerMemory / 8);
    m_listener = std::make_unique<WebServerListener>(
        settings,
        [this](const QString &header, QByteArray body,
               std::function<void(std::optional<WebServerResponse>)> reply) {
            return dispatch(header, std::move(body), std::move(reply));
        });
}

WebServer::~WebServer()
{
    stop();
    // Requests in flight end first (a battery request stops waiting for the
    // main thread), then the connections and their threads.
    m_routes->cancelWaits();
    m_pool.waitForDone();
    m_listener.reset();
}

bool WebServer::start(QString *why)
{
    if (m_port.load() != 0)
        return true;
    QString failure;
    if (!m_listener->listen(m_options.address, m_options.port, &failure)) {
        Diagnostics::log(LogArea::Web, QStringLiteral("Server failed: ") + failure);
        if (why)
            *why = failure;
        return false;
    }
    m_port = m_listener->port();
    Diagnostics::log(LogArea::Web,
                     QStringLiteral("Server listening on port ") + QString::number(m_port.load()));
    Diagnostics::log(
        LogArea::Web,
        QStringLiteral("Open ")
            + DashboardUrl::forListener(m_options.address, m_port.load(), DashboardUrl::machineAddresses()));
    return true;
}

void WebServer::stop()
{
    if (m_port.load() == 0)
        return;
    m_listener->stopListening();
    m_port = 0;
}

qint64 WebServer::bufferedAnswerBytes() const
{
    return m_listener->bufferedAnswerBytes();
}

qint64 WebServer::bufferedRequestBytes() const
{
    return m_listener->bufferedRequestBytes();
}

qint64 WebServer::bytesRead() const
{
    return m_listener->bytesRead();
}

int WebServer::openConnections() const
{
    return m_listener->openConnections();
}

std::optional<WebServerResponse> WebServer::answerAtOnce(const QString &header)
{
    const auto line = requestLine(header);
    if (!line || line->first == u"POST")
        return std::nullopt;
    if (line->first == u"GET")
        return m_routes->routeAtOnce(line->second.toString());
    return handleHTTPRequest(header, {}); // OPTIONS and methods not allowed
}

std::optional<std::chrono::milliseconds> WebServer::dispatch(
    const QString &header, QByteArray body, std::function<void(std::optional<WebServerResponse>)> reply)
{
    // The battery route waits for the main thread; it holds no pool thread
    // meanwhile, and a main thread that does not answer in time closes the
    // connection unanswered.
    if (const auto line = requestLine(header); line && line->first == u"GET"
        && RouteParsing::splitURI(line->second.toString()).path == u"/api/battery") {
        m_routes->battery(std::move(reply));
        return m_options.mainThreadWait;
    }
    m_pool.start([this, header, body = std::move(body), reply = std::move(reply)] {
        reply(handleHTTPRequest(header, body));
    });
    return std::nullopt;
}

std::optional<WebServerResponse> WebServer::handleHTTPRequest(const QString &header, const QByteArray &body)
{
    const auto line = requestLine(header);
    if (!line)
        return std::nullopt;
    const QStringView method = line->first;
    const QString target = line->second.toString();
    if (method == u"GET")
        return m_routes->route(target);
    if (method == u"POST")
        return m_routes->routePost(target, body, header);
    if (method == u"OPTIONS")
        return WebServerResponse{"204 No Content", "text/plain", {}, {}};
    return WebServerResponse::plain("405 Method Not Allowed", "Method Not Allowed");
}
