#include "publishing/WebServer.h"

#include "platform/Diagnostics.h"
#include "publishing/DashboardUrl.h"
#include "publishing/DashboardRoutes.h"
#include "publishing/RouteParsing.h"
#include "publishing/WebServerListener.h"
#include "publishing/WebServerResponse.h"

#include <QThread>

#include <algorithm>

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

} // namespace

WebServer::WebServer(SensorDatabase &database, SensorStore &store, Options options,
                     Preferences &preferences)
    : m_options(options),
      m_routes(std::make_unique<DashboardRoutes>(database, store, preferences, options.mainThreadWait))
{
    WebServerListener::Settings settings;
    settings.connection = {options.limits, options.idleTimeout, options.headerTimeout};
    settings.maxConnections = options.maxConnections;
    settings.ioThreads = ioThreadsFor(options.ioThreads);
    settings.memoryBudget = options.answerMemory;
    settings.requestBodyBudget = options.requestBodyMemory;
    settings.answerReserve = std::min<qint64>(settings.answerReserve, options.answerMemory / 8);
    m_listener = std::make_unique<WebServerListener>(
        settings, [this](const QString &header, QByteArray body,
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
        Diagnostics::log(QStringLiteral("[Web] Server failed: ") + failure);
        if (why)
            *why = failure;
        return false;
    }
    m_port = m_listener->port();
    Diagnostics::log(QStringLiteral("[Web] Server listening on port ") + QString::number(m_port.load()));
    Diagnostics::log(QStringLiteral("[Web] Open ")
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

int WebServer::openConnections() const
{
    return m_listener->openConnections();
}

std::optional<std::chrono::milliseconds>
WebServer::dispatch(const QString &header, QByteArray body,
                    std::function<void(std::optional<WebServerResponse>)> reply)
{
    // The battery route waits for the main thread; it holds no pool thread
    // meanwhile, and a main thread that does not answer in time closes the
    // connection unanswered.
    if (const auto line = requestLine(header);
        line && line->first == u"GET" && RouteParsing::splitURI(line->second.toString()).path == u"/api/battery") {
        m_routes->battery(std::move(reply));
        return m_options.mainThreadWait;
    }
    m_pool.start([this, header, body = std::move(body), reply = std::move(reply)] {
        reply(handleHTTPRequest(header, body));
    });
    return std::nullopt;
}

std::optional<WebServerResponse> WebServer::handleHTTPRequest(const QString &header,
                                                              const QByteArray &body)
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
