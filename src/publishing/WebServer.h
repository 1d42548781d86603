#pragma once

#include "platform/Preferences.h"
#include "publishing/WebServerConnection.h"

#include <QHostAddress>
#include <QString>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

class DashboardRoutes;
class SensorDatabase;
class SensorStore;
class WebServerListener;
struct WebServerResponse;

// The dashboard's HTTP/1.1 server: one request per connection, one answer,
// then the connection closes. The listener and its connections run on their
// own thread; each framed request is handled on a thread pool, several at
// once. Create, start and stop it on the main thread.
class WebServer
{
public:
    struct Options
    {
        QHostAddress address = QHostAddress::Any; // both IPv4 and IPv6
        quint16 port = 80;                        // 0: any free port (see port())
        WebServerFramer::Limits limits;
        std::chrono::milliseconds idleTimeout{30000};
        int maxConnections = 256;
        std::chrono::milliseconds mainThreadWait{5000};
    };

    WebServer(SensorDatabase &database, SensorStore &store);
    WebServer(SensorDatabase &database, SensorStore &store, Options options,
              Preferences &preferences = Preferences::standard());
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Starts listening. A port that cannot be bound writes
    // "[Web] Server failed: <error>", leaves nothing listening and gives
    // false, with the error in `why` when given.
    bool start(QString *why = nullptr);
    // Closes the listening socket at once; connections already open still get
    // their answer.
    void stop();
    // The bound port while listening, else 0.
    quint16 port() const { return m_port.load(); }

    // Dispatches one framed request by its method; none means the connection
    // is closed without an answer.
    std::optional<WebServerResponse> handleHTTPRequest(const QString &header, const QByteArray &body);

private:
    Options m_options;
    std::unique_ptr<DashboardRoutes> m_routes;
    QThreadPool m_pool;
    QThread m_thread;
    WebServerListener *m_listener = nullptr; // lives on m_thread
    std::atomic<quint16> m_port{0};
};
