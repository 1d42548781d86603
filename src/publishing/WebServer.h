#pragma once

#include "platform/Preferences.h"
#include "platform/SteadyClock.h"
#include "publishing/WebServerConnection.h"
#include "publishing/WebServerResponse.h"

#include <QHostAddress>
#include <QString>
#include <QSysInfo>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class DashboardRoutes;
class SensorDatabase;
class SensorStore;
class WebServerListener;

// The dashboard's HTTP/1.1 server: one request per connection, one answer,
// then the connection closes. A few I/O threads own the connections (each
// connection stays on the thread that accepted it); each framed request is
// handled on a thread pool, several at once, and its answer goes back to
// the connection's own thread to be sent. Create, start and stop it on the
// main thread.
class WebServer
{
public:
    struct Options
    {
        QHostAddress address = QHostAddress::Any; // both IPv4 and IPv6
        quint16 port = 80; // 0: any free port (see port())
        WebServerFramer::Limits limits;
        std::chrono::milliseconds idleTimeout{30000};
        // A request's header must be complete this long after its first byte.
        std::chrono::milliseconds headerTimeout{10000};
        // Clients beyond this many wait in the system's listen queue.
        int maxConnections = 256;
        std::chrono::milliseconds mainThreadWait{5000};
        // Bytes held for answers not yet sent, across all connections.
        qint64 answerMemory = 64 * 1024 * 1024;
        // Bytes of request bodies (a floor plan being uploaded) across all
        // connections, taken as the bytes arrive. One client address holds
        // at most its share; when the room runs out, the body holding the
        // most of it at the slowest pace (slower than the one asking) gives
        // way. A body refused for want of room is answered 503.
        qint64 requestBodyMemory = 64 * 1024 * 1024;
        // 0: half of requestBodyMemory.
        qint64 requestBodyMemoryPerAddress = 0;
        // The first bytes of each body are held outside that room, so small
        // writes never wait behind large uploads.
        qint64 smallBodyBytes = 64 * 1024;
        // A body slower than this (bytes per second, over every window of
        // bodyRateWindow) is closed and its room given back.
        qint64 minBodyRate = 16 * 1024;
        std::chrono::milliseconds bodyRateWindow{10000};
        // Every time limit of the server reads this clock (from its I/O threads).
        SteadyClock clock = systemSteadyClock();
        // I/O threads; 0: half the cores, from 1 to 4.
        int ioThreads = 0;
        // This machine's name, one of the Host names the server answers to.
        QString hostName = QSysInfo::machineHostName();
    };

    WebServer(SensorDatabase &database, SensorStore &store, Options options, Preferences &preferences);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Starts listening. A port that cannot be bound writes
    // "[Web] Server failed: <what is wrong>", leaves nothing listening and
    // gives false, with what is wrong in `why` when given.
    bool start(QString *why = nullptr);
    // Closes the listening socket at once; connections already open still get
    // their answer.
    void stop();
    // The bound port while listening, else 0.
    quint16 port() const { return m_port.load(); }

    // Bytes of answers held (or reserved) for connections right now.
    qint64 bufferedAnswerBytes() const;
    // Bytes of request bodies being received or handled, beyond the small
    // part of each that is held outside the shared room.
    qint64 bufferedRequestBytes() const;
    // Bytes read from clients so far, all connections together.
    qint64 bytesRead() const;
    int openConnections() const;

    // Dispatches one framed request by its method; none means the connection
    // is closed without an answer.
    std::optional<WebServerResponse> handleHTTPRequest(const QString &header, const QByteArray &body);

    // The refusal of a request that changes state and that a browser marks
    // as sent by a page of another site (an Origin that is not this
    // server's own, or Sec-Fetch-Site: cross-site); none for every other
    // request. Looked at as soon as the header is framed.
    static std::optional<WebServerResponse> refuseCrossSiteWrite(const QString &header);

    // Whether a Host header's value names this machine the way only the
    // local network can: an IP address, "localhost", `hostName`, a name
    // without a dot, or one under .local, .lan, .home, .internal or
    // .home.arpa (any port). Any other name may be one that a web page's own
    // DNS points at this machine, so its requests are refused with 421
    // whatever their Origin says.
    static bool isLocalHost(const QString &host, const QString &hostName);

private:
    std::optional<WebServerResponse> answerAtOnce(const QString &header);
    std::optional<std::chrono::milliseconds> dispatch(
        const QString &header, QByteArray body, std::function<void(std::optional<WebServerResponse>)> reply);

    Options m_options;
    std::unique_ptr<DashboardRoutes> m_routes;
    QThreadPool m_pool;
    std::unique_ptr<WebServerListener> m_listener;
    std::atomic<quint16> m_port{0};
};
