/*
 * Runs one controller's TCP connection. Bytes from the socket go into an HTTP parser, decrypted
 * first once a secure session exists, and each complete request is parked in m_waiting while the
 * ready handler is told. Reading then stops until the server takes the request and calls served(),
 * which either closes the connection or resumes reading. Pair verify steps run through a
 * PairVerify made on first use, and startSession() turns its keys into a SecureSession for all
 * later traffic in both directions. Answers and events pass through send(), which encrypts once a
 * session exists and aborts a peer whose unsent data grows past MaxPendingBytes.
 */
#include "hap/HapConnection.h"

#include "platform/Diagnostics.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

// Read a little at a time: a request is parsed as soon as it is whole, and
// the rest waits in the kernel until the request has been served.
constexpr qint64 ReadChunkBytes = 16 * 1024;

// An IPv4 peer of the dual-stack socket reads as an IPv4-mapped IPv6
// address; it is written as the IPv4 address it is.
QString peerText(const QHostAddress &address)
{
    // toIPv4Address reports whether the address is IPv4 or IPv4-mapped; any other IPv6 address
    // keeps its own text.
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(v4).toString() : address.toString();
}

QByteArray reason(int status)
{
    // Reason phrase for the status line; a code without an entry still gets a well-formed line
    // with "Unknown".
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 207:
        return "Multi-Status";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 470:
        return "Connection Authorization Required";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

} // namespace

HapConnection::HapConnection(quint64 id, QTcpSocket *socket, SteadyClock clock, ReadyHandler onReady,
                             ClosedHandler onClosed, ProblemHandler onProblem)
    : m_id(id)
    , m_socket(socket)
    , m_peer(peerText(socket->peerAddress()))
    , m_clock(std::move(clock))
    , m_onReady(std::move(onReady))
    , m_onClosed(std::move(onClosed))
    , m_onProblem(std::move(onProblem))
    , m_lastActivity(m_clock())
{
    // The socket becomes a child of the connection, so it is destroyed along with it.
    m_socket->setParent(this);
    // Events and answers are small writes that must not wait for an ACK.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // What is not read yet stays with the kernel, whose window then slows
    // the sender down.
    m_socket->setReadBufferSize(ReadChunkBytes);
    // Any arrival counts as activity for idle checks, even when the bytes stay unread while a
    // request waits.
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        m_lastActivity = m_clock();
        readNext();
    });
    // std::exchange empties the handler before calling it, so it runs at most once; drop() empties
    // it beforehand, so it does not run at all.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_closing = true;
        if (m_onClosed)
            std::exchange(m_onClosed, nullptr)(*this);
    });
}

HapConnection::~HapConnection() = default;

bool HapConnection::appendDecrypted(QByteArray bytes)
{
    // Before a session exists the bytes are plain HTTP and go straight to the parser.
    if (m_session) {
        QByteArray plaintext;
        if (!m_session->decrypt(bytes, plaintext)) {
            // A frame that does not authenticate ends the connection.
            abort();
            return false;
        }
        bytes = std::move(plaintext);
    }
    m_parser.append(bytes);
    return true;
}

void HapConnection::readNext()
{
    // Parse first and read second: a request already buffered in the parser is handled before more
    // is read, and each pass reads one chunk until a request is whole or the kernel has nothing
    // more.
    while (!m_closing && !m_waiting) {
        HapHttpRequest request;
        QString error;
        const auto result = m_parser.next(&request, &error);
        // A malformed request is reported, answered with 400, and the connection closes once that
        // answer is sent.
        if (result == HapHttpParser::Result::Error) {
            m_onProblem(*this, QStringLiteral("Bad request: ") + error,
                        QStringLiteral("Bad request from %1: %2").arg(m_peer, error));
            sendResponse(400, {}, {});
            close();
            return;
        }
        if (result == HapHttpParser::Result::Request) {
            m_incompleteSince.reset();
            // Parking the request ends the loop; nothing more is read until served() resumes
            // reading.
            m_waiting = std::move(request);
            m_onReady(*this);
            return;
        }
        const QByteArray bytes = m_socket->read(ReadChunkBytes);
        if (bytes.isEmpty())
            break;
        if (!appendDecrypted(bytes))
            return;
    }
    if (m_closing || m_waiting)
        return;
    // Part of a request in the parser, or part of an encrypted frame, starts the incomplete timer
    // and keeps its first start time; otherwise the timer is cleared.
    const bool incomplete = m_parser.inRequest() || (m_session && m_session->pendingBytes() > 0);
    if (!incomplete)
        m_incompleteSince.reset();
    else if (!m_incompleteSince)
        m_incompleteSince = m_clock();
}

void HapConnection::readArrived()
{
    // Skipped while closing or while a request waits, so that what follows a parked request stays
    // in the kernel.
    if (!m_closing && !m_waiting)
        m_socket->waitForReadyRead(0);
}

HapHttpRequest HapConnection::takeRequest()
{
    // Call this only when waitingRequest() is non-null; the optional is emptied so reading can
    // resume.
    HapHttpRequest request = std::move(*m_waiting);
    m_waiting.reset();
    return request;
}

void HapConnection::served(const HapHttpRequest &request, bool wasVerified)
{
    m_lastActivity = m_clock();
    if (m_closing)
        return;
    // Without keep-alive, the connection closes once the answer already queued has been sent.
    if (!request.keepAlive) {
        close(); // after the answer, as the controller asked
        return;
    }
    // Whatever followed the verifying request is already encrypted.
    if (!wasVerified && isVerified() && !appendDecrypted(m_parser.takeUnparsed()))
        return;
    readNext();
}

void HapConnection::send(const QByteArray &message)
{
    // Writes after the socket has left the connected state are dropped without notice.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(m_session ? m_session->encrypt(message) : message);
    // For example, a peer that stops reading while events keep coming is aborted once more than 1
    // MiB is queued, and its closed handler still runs.
    if (m_socket->bytesToWrite() > MaxPendingBytes) {
        m_onProblem(*this, QStringLiteral("Dropped a connection that does not read"),
                    QStringLiteral("Dropped a connection that does not read: ") + m_peer);
        abort();
    }
}

void HapConnection::sendResponse(int status, const QByteArray &contentType, const QByteArray &body)
{
    // For example, status 204 with no content type and an empty body gives "HTTP/1.1 204 No
    // Content" followed by "Content-Length: 0".
    QByteArray message = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    if (!contentType.isEmpty())
        message += "Content-Type: " + contentType + "\r\n";
    message += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    send(message);
}

void HapConnection::sendEvent(const QByteArray &body)
{
    // Events share the response's header layout but use an EVENT/1.0 status line and always carry
    // hap+json.
    send("EVENT/1.0 200 OK\r\nContent-Type: application/hap+json\r\nContent-Length: "
         + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

QByteArray HapConnection::pairVerifyStep(const PairingStore &store, const QByteArray &body)
{
    if (!m_verify)
        m_verify = std::make_unique<PairVerify>(store);
    const QByteArray answer = m_verify->handle(body);
    // The start time is set only the first time an M2 is answered and is never cleared, so
    // restarting pair verify does not extend its deadline.
    if (m_verify->awaitsM3() && !m_pairVerifyBegan)
        m_pairVerifyBegan = m_clock();
    return answer;
}

std::optional<HapSessionKeys> HapConnection::verifiedKeys() const
{
    return m_verify ? m_verify->result() : std::nullopt;
}

void HapConnection::startSession(const HapSessionKeys &keys)
{
    // From here on, send() and appendDecrypted() go through the session; the PairVerify is
    // released because its work is done.
    m_session = std::make_unique<SecureSession>(keys.controllerToAccessory, keys.accessoryToController);
    m_controllerId = keys.controllerId;
    m_verify.reset();
}

void HapConnection::setSubscribed(int aid, int iid, bool on)
{
    // Keyed with aid in the high 32 bits and iid in the low 32; turning off a subscription that
    // does not exist does nothing.
    if (on)
        m_subscriptions.insert(key(aid, iid));
    else
        m_subscriptions.remove(key(aid, iid));
}

void HapConnection::drop()
{
    // m_onClosed is emptied before the abort, so the disconnected signal finds no handler to call.
    m_closing = true;
    m_onClosed = nullptr;
    m_socket->abort();
}

void HapConnection::abort()
{
    m_closing = true;
    // The handler stays in place, so the disconnected signal still reports the close.
    m_socket->abort();
}

void HapConnection::close()
{
    m_closing = true;
    // Unlike abort(), pending writes are flushed before the socket closes.
    m_socket->disconnectFromHost();
}
