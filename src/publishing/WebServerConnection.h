#pragma once

#include "publishing/WebServerFramer.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QSocketNotifier;

// One accepted TCP connection of the web server, on the listener's thread:
// reads until its one request is framed, hands it on, writes the one answer
// (partial writes included) and closes. It never reads a second request.
//
// Works on the raw socket so that a peer that half-closes after its request
// still gets its answer, and so that closing after the answer lingers until
// the peer has read it instead of resetting the connection.
class WebServerConnection final : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        WebServerFramer::Limits limits;
        // Without progress for this long, the connection is closed unanswered.
        std::chrono::milliseconds idleTimeout{30000};
    };

    // Takes ownership of `socket` (a connected, accepted descriptor).
    WebServerConnection(qintptr socket, quint64 id, const Settings &settings,
                        QObject *parent = nullptr);
    ~WebServerConnection() override;

    quint64 id() const { return m_id; }
    const WebServerFramer &request() const { return m_framer; }

    // Called once the request is framed.
    std::function<void(WebServerConnection &)> onRequest;
    // Called once when the connection has closed; the owner may delete it then
    // (with deleteLater).
    std::function<void(WebServerConnection &)> onClosed;

    // Starts watching the socket.
    void start();
    // The socket, for the handler's thread to start the answer with
    // sendDirectly() while the request is handled: the connection leaves the
    // socket alone in that time.
    int socketDescriptor() const { return m_socket; }
    // Writes what the socket takes now without waiting; returns the count
    // written, or -1 when the peer is gone. Callable from any thread.
    static qsizetype sendDirectly(int socket, const QByteArray &bytes, qsizetype from = 0);

    // Sends the answer from byte `alreadySent` on (the bytes before it were
    // sent with sendDirectly) and closes the connection after it. When every
    // byte was sent already, the sender has also shut the sending side.
    void respond(const QByteArray &bytes, qsizetype alreadySent = 0);
    // Closes at once, without an answer.
    void close();

private:
    enum class Phase { reading, handling, writing, lingering, closed };

    void readable();
    void writable();
    void flush();
    void linger(bool sendingShut = false);
    void restartIdleTimer();

    quint64 m_id;
    Settings m_settings;
    int m_socket;
    Phase m_phase = Phase::reading;
    WebServerFramer m_framer;
    QByteArray m_out;
    qsizetype m_written = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_idleTimer;
};
