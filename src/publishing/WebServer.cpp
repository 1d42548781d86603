#include "publishing/WebServer.h"

#include "platform/Diagnostics.h"
#include "publishing/DashboardUrl.h"
#include "publishing/DashboardRoutes.h"
#include "publishing/WebServerListener.h"
#include "publishing/WebServerResponse.h"

WebServer::WebServer(SensorDatabase &database, SensorStore &store)
    : WebServer(database, store, Options{})
{
}

WebServer::WebServer(SensorDatabase &database, SensorStore &store, Options options,
                     Preferences &preferences)
    : m_options(options),
      m_routes(std::make_unique<DashboardRoutes>(database, store, preferences, options.mainThreadWait))
{
    m_thread.setObjectName(QStringLiteral("web listener"));
    auto dispatch = [this](const QString &header, const QByteArray &body,
                           std::function<void(std::optional<QByteArray>)> answer) {
        m_pool.start([this, header, body, answer = std::move(answer)] {
            std::optional<WebServerResponse> response = handleHTTPRequest(header, body);
            answer(response ? std::optional<QByteArray>(response->bytes()) : std::nullopt);
        });
    };
    m_listener = new WebServerListener({options.limits, options.idleTimeout}, options.maxConnections,
                                       std::move(dispatch));
    m_listener->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_listener, &QObject::deleteLater);
    // A listener that fails after it started (Qt stops accepting then) stays
    // failed until the server is stopped.
    QObject::connect(m_listener, &QTcpServer::acceptError, m_listener, [listener = m_listener] {
        Diagnostics::log(QStringLiteral("[Web] Server failed: ") + listener->errorString());
    });
}

WebServer::~WebServer()
{
    stop();
    // Requests in flight end first (a battery request stops waiting for the
    // main thread), then the connections, then the thread.
    m_routes->cancelWaits();
    m_pool.waitForDone();
    if (m_thread.isRunning()) {
        QMetaObject::invokeMethod(m_listener, [listener = m_listener] { listener->closeAll(); },
                                  Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    } else {
        delete m_listener;
    }
}

bool WebServer::start(QString *why)
{
    if (m_port.load() != 0)
        return true;
    if (!m_thread.isRunning())
        m_thread.start();
    bool listening = false;
    QString error;
    QMetaObject::invokeMethod(
        m_listener,
        [&] {
            listening = m_listener->listen(m_options.address, m_options.port);
            if (listening)
                m_port = m_listener->serverPort();
            else
                error = m_listener->errorString();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        Diagnostics::log(QStringLiteral("[Web] Server failed: ") + error);
        if (why)
            *why = error;
        return false;
    }
    Diagnostics::log(QStringLiteral("[Web] Server listening on port ") + QString::number(m_port.load()));
    Diagnostics::log(QStringLiteral("[Web] Open ")
                     + DashboardUrl::forListener(m_options.address, m_port.load(), DashboardUrl::machineAddresses()));
    return true;
}

void WebServer::stop()
{
    if (m_port.load() == 0)
        return;
    QMetaObject::invokeMethod(m_listener, [listener = m_listener] { listener->stopListening(); },
                              Qt::BlockingQueuedConnection);
    m_port = 0;
}

std::optional<WebServerResponse> WebServer::handleHTTPRequest(const QString &header,
                                                              const QByteArray &body)
{
    const QStringView firstLine = QStringView(header).split(u"\r\n", Qt::SkipEmptyParts).value(0);
    const auto parts = firstLine.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return std::nullopt;
    const QStringView method = parts[0];
    const QString target = parts[1].toString();
    if (method == u"GET")
        return m_routes->route(target);
    if (method == u"POST")
        return m_routes->routePost(target, body, header);
    if (method == u"OPTIONS")
        return WebServerResponse{"204 No Content", "text/plain", {}};
    return WebServerResponse::plain("405 Method Not Allowed", "Method Not Allowed");
}
