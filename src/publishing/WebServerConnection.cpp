#include "publishing/WebServerConnection.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The most one read takes from the socket before other connections get a turn.
constexpr qsizetype readChunk = 64 * 1024;
constexpr qsizetype readsPerTurn = 16; // 1 MiB per turn at most

// After the answer the peer gets this long to read it and close its side.
constexpr std::chrono::milliseconds lingerTime{2000};

} // namespace

WebServerConnection::WebServerConnection(qintptr socket, quint64 id, const Settings &settings,
                                         QObject *parent)
    : QObject(parent), m_id(id), m_settings(settings), m_socket(int(socket)),
      m_framer(settings.limits)
{
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, &WebServerConnection::close);
}

WebServerConnection::~WebServerConnection()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

void WebServerConnection::start()
{
    m_readNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &WebServerConnection::readable);
    restartIdleTimer();
}

void WebServerConnection::restartIdleTimer()
{
    m_idleTimer.start(m_phase == Phase::lingering
                          ? std::min<std::chrono::milliseconds>(lingerTime, m_settings.idleTimeout)
                          : m_settings.idleTimeout);
}

void WebServerConnection::readable()
{
    char chunk[readChunk];
    for (qsizetype turn = 0; turn < readsPerTurn; ++turn) {
        const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            close();
            return;
        }
        if (got == 0) {
            // End of stream: an unfinished request is dropped; after the
            // answer the peer has read all it wanted.
            close();
            return;
        }
        if (m_phase == Phase::lingering)
            continue; // whatever comes after the request is never read
        restartIdleTimer();
        switch (m_framer.append(chunk, got)) {
        case WebServerFramer::State::incomplete:
            continue;
        case WebServerFramer::State::rejected:
            close();
            return;
        case WebServerFramer::State::complete:
            m_phase = Phase::handling;
            m_idleTimer.stop();
            m_readNotifier->setEnabled(false);
            if (onRequest)
                onRequest(*this);
            return;
        }
    }
}

qsizetype WebServerConnection::sendDirectly(int socket, const QByteArray &bytes, qsizetype from)
{
    qsizetype written = from;
    while (written < bytes.size()) {
        const ssize_t sent = ::send(socket, bytes.constData() + written, size_t(bytes.size() - written),
                                    MSG_NOSIGNAL);
        if (sent >= 0) {
            written += sent;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        return -1;
    }
    return written;
}

void WebServerConnection::respond(const QByteArray &bytes, qsizetype alreadySent)
{
    if (m_phase != Phase::handling)
        return;
    if (alreadySent < 0) {
        close(); // the peer is gone
        return;
    }
    if (alreadySent == bytes.size()) {
        linger(true); // the whole answer left from the handler's thread
        return;
    }
    m_phase = Phase::writing;
    m_out = bytes;
    m_written = alreadySent;
    restartIdleTimer();
    flush();
}

void WebServerConnection::writable()
{
    flush();
}

void WebServerConnection::flush()
{
    const qsizetype written = sendDirectly(m_socket, m_out, m_written);
    if (written < 0) {
        close(); // the peer is gone
        return;
    }
    if (written > m_written)
        restartIdleTimer();
    m_written = written;
    if (m_written < m_out.size()) {
        // Most answers fit the socket's buffer at once; only the others need
        // to hear when it has room again.
        if (!m_writeNotifier) {
            m_writeNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &WebServerConnection::writable);
        }
        m_writeNotifier->setEnabled(true);
        return;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    m_out.clear();
    linger();
}

void WebServerConnection::linger(bool sendingShut)
{
    // Closing with unread bytes in the socket would reset the connection and
    // could destroy the answer before the peer reads it. Finish our side, then
    // discard what still comes until the peer closes or the linger time ends.
    m_phase = Phase::lingering;
    if (!sendingShut)
        ::shutdown(m_socket, SHUT_WR);
    restartIdleTimer();
    m_readNotifier->setEnabled(true);
}

void WebServerConnection::close()
{
    if (m_phase == Phase::closed)
        return;
    m_phase = Phase::closed;
    m_idleTimer.stop();
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    ::close(m_socket);
    m_socket = -1;
    if (onClosed)
        onClosed(*this);
}
