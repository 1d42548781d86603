#pragma once

// Shared by the web server's test programs: a raw loopback client with
// bounded waits, and a server over a real database, a live list and
// in-memory preferences.

#include "fakes/ManualScheduler.h"
#include "fakes/ManualSteadyClock.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/Waiting.h"
#include "hub/SensorStore.h"
#include "model/SensorDatabase.h"
#include "model/SensorSettingsFile.h"
#include "publishing/WebServer.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

// One TCP connection to 127.0.0.1 with blocking sends and bounded reads.
class RawClient
{
public:
    // A `receiveBuffer` keeps the client's receive window small, for
    // clients that read late or never.
    // `from`: the loopback address to connect from (127.0.0.1 when 0), for
    // clients that stand for other machines.
    explicit RawClient(quint16 port, int receiveBuffer = 0, quint32 from = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (from != 0) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(from);
            ::bind(m_fd, reinterpret_cast<sockaddr *>(&source), sizeof source);
        }
        // Each send leaves at once, so a request sent in pieces arrives in pieces.
        int noDelay = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return m_connected; }
    int descriptor() const { return m_fd; }

    // False when the peer is gone (the send fails).
    bool send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Leaves at once with a reset, whatever is still unread.
    void abort()
    {
        linger off{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::close(m_fd);
        m_fd = -1;
    }

    // Whether bytes (or the server's close) are waiting to be read, within `limit`.
    bool readable(std::chrono::milliseconds limit = 20s)
    {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, int(limit.count())) > 0;
    }

    // Everything received until the server closes, or until `limit` passes.
    // `closed()` tells which.
    QByteArray readToEnd(std::chrono::milliseconds limit = 20s)
    {
        return readUntil(limit, [](const QByteArray &) { return false; });
    }

    // One whole answer (head and the body its Content-Length announces),
    // without waiting for the server to close: what came until `limit`
    // when it does not complete.
    QByteArray readAnswer(std::chrono::milliseconds limit = 20s)
    {
        return readUntil(limit, [](const QByteArray &received) {
            const qsizetype end = received.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const qsizetype at = received.indexOf("Content-Length: ");
            const qint64 length =
                at < 0 ? 0 : received.mid(at + 16, received.indexOf('\r', at) - at - 16).toLongLong();
            return received.size() >= end + 4 + length;
        });
    }
    bool closed() const { return m_closed; }
    // The server reset the connection instead of closing it in order.
    bool reset() const { return m_reset; }

private:
    template <typename Done>
    QByteArray readUntil(std::chrono::milliseconds limit, Done done)
    {
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        m_closed = false;
        m_reset = false;
        while (clock.elapsed() < limit.count() && !done(received)) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, int(limit.count() - clock.elapsed())) <= 0)
                break;
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                m_closed = true; // orderly close (0) or reset (<0)
                m_reset = n < 0;
                break;
            }
            received.append(chunk, n);
        }
        return received;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    bool m_reset = false;
};

// One request on a fresh connection; the whole answer up to the close.
inline QByteArray exchange(quint16 port, const QByteArray &request)
{
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.readToEnd();
}

inline QByteArray getRequest(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

inline QByteArray postRequest(const QByteArray &target, const QByteArray &body,
                              const QByteArray &contentType = "application/json")
{
    QByteArray request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!contentType.isEmpty())
        request += "Content-Type: " + contentType + "\r\n";
    return request + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The exact bytes every answer of the server has.
inline QByteArray expectedResponse(const QByteArray &status, const QByteArray &contentType,
                                   const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A positions text of exactly `size` bytes, of the shape the page posts: one
// sensor with a long name.
inline QByteArray positionsOfSize(qsizetype size)
{
    const QByteArray tail = R"(":{"x":0,"y":0}})";
    return "{\"" + QByteArray(size - 2 - tail.size(), 'p') + tail;
}

// The body of an answer (after the blank line).
inline QByteArray bodyOf(const QByteArray &response)
{
    const qsizetype end = response.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : response.mid(end + 4);
}

// A server on 127.0.0.1 and a free port, over a history database whose clock
// the test sets, a live list driven by a manual scheduler, and preferences in
// memory.
class WebServerFixture : public ::testing::Test
{
protected:
    WebServerFixture()
        : database(folder.filePath(QStringLiteral("history.sqlite")), [this] { return now; })
        , store(database, settingsFile, {}, preferences, scheduler)
    {
    }

    WebServer &startServer(WebServer::Options options = {})
    {
        options.address = QHostAddress::LocalHost;
        options.port = 0;
        options.clock = serverClock.clock();
        server = std::make_unique<WebServer>(database, store, options, preferences);
        EXPECT_TRUE(server->start());
        return *server;
    }

    quint16 port() const { return server->port(); }

    QByteArray get(const QByteArray &target) { return exchange(port(), getRequest(target)); }

    // Runs a request on another thread while this (the main) thread runs the
    // tasks the server posts to it, as the event loop would.
    QByteArray exchangeServingMainThread(const QByteArray &request)
    {
        auto answer = std::async(std::launch::async, [this, request] { return exchange(port(), request); });
        while (answer.wait_for(5ms) != std::future_status::ready)
            scheduler.runPending();
        return answer.get();
    }

    // Moves the server's time limits; nothing expires unless a test moves it.
    ManualSteadyClock serverClock;
    QTemporaryDir folder;
    QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    MemoryPreferences preferences;
    ManualScheduler scheduler;
    SensorDatabase database;
    NoSettingsFile settingsFile;
    SensorStore store;
    std::unique_ptr<WebServer> server;
};
