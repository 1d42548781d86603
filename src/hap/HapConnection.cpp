#include "hap/HapConnection.h"

#include "platform/Diagnostics.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 470: return "Connection Authorization Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

} // namespace

HapConnection::HapConnection(quint64 id, QTcpSocket *socket, int requestDeadlineMs,
                             RequestHandler onRequest, ClosedHandler onClosed)
    : m_id(id)
    , m_socket(socket)
    , m_deadline(new QTimer(this))
    , m_onRequest(std::move(onRequest))
    , m_onClosed(std::move(onClosed))
{
    m_socket->setParent(this);
    // Events and answers are small writes that must not wait for an ACK.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_sinceInput.start();
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(requestDeadlineMs);
    connect(m_deadline, &QTimer::timeout, this, [this] { m_socket->abort(); });
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_deadline->stop();
        if (m_onClosed)
            std::exchange(m_onClosed, nullptr)(*this);
    });
}

HapConnection::~HapConnection() = default;

void HapConnection::onReadyRead()
{
    m_sinceInput.start();
    if (!m_closing)
        feed(m_socket->readAll());
    else
        m_socket->readAll();
}

void HapConnection::feed(QByteArray bytes)
{
    if (m_session) {
        QByteArray plaintext;
        if (!m_session->decrypt(bytes, plaintext)) {
            // A frame that does not authenticate ends the connection.
            m_closing = true;
            m_socket->abort();
            return;
        }
        bytes = std::move(plaintext);
    }
    m_parser.append(bytes);
    while (!m_closing) {
        HapHttpRequest request;
        QString error;
        const auto result = m_parser.next(&request, &error);
        if (result == HapHttpParser::Result::NeedMore)
            break;
        if (result == HapHttpParser::Result::Error) {
            Diagnostics::log(QStringLiteral("[HomeKit] Bad request: ") + error);
            sendResponse(400, {}, {});
            close();
            return;
        }
        const bool wasVerified = isVerified();
        m_onRequest(*this, request);
        if (!request.keepAlive) {
            close(); // after the answer, as the controller asked
            return;
        }
        if (!wasVerified && isVerified()) {
            // Whatever followed the verifying request is already encrypted.
            const QByteArray rest = m_parser.takeUnparsed();
            if (!rest.isEmpty())
                feed(rest);
            return;
        }
    }
    updateDeadline();
}

void HapConnection::updateDeadline()
{
    const bool partial = m_parser.inRequest() || (m_session && m_session->pendingBytes() > 0);
    if (!partial)
        m_deadline->stop();
    else if (!m_deadline->isActive())
        m_deadline->start();
}

void HapConnection::send(const QByteArray &message)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(m_session ? m_session->encrypt(message) : message);
    if (m_socket->bytesToWrite() > MaxPendingBytes) {
        Diagnostics::log(QStringLiteral("[HomeKit] Dropped a connection that does not read"));
        m_closing = true;
        m_socket->abort();
    }
}

void HapConnection::sendResponse(int status, const QByteArray &contentType, const QByteArray &body)
{
    QByteArray message = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    if (!contentType.isEmpty())
        message += "Content-Type: " + contentType + "\r\n";
    message += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    send(message);
}

void HapConnection::sendEvent(const QByteArray &body)
{
    send("EVENT/1.0 200 OK\r\nContent-Type: application/hap+json\r\nContent-Length: "
         + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

PairVerify &HapConnection::pairVerify(const PairingStore &store)
{
    if (!m_verify)
        m_verify = std::make_unique<PairVerify>(store);
    return *m_verify;
}

void HapConnection::startSession(const HapSessionKeys &keys)
{
    m_session = std::make_unique<SecureSession>(keys.controllerToAccessory, keys.accessoryToController);
    m_controllerId = keys.controllerId;
    m_verify.reset();
}

void HapConnection::setSubscribed(int aid, int iid, bool on)
{
    if (on)
        m_subscriptions.insert(key(aid, iid));
    else
        m_subscriptions.remove(key(aid, iid));
}

void HapConnection::drop()
{
    m_closing = true;
    m_onClosed = nullptr;
    m_deadline->stop();
    m_socket->abort();
}

void HapConnection::close()
{
    m_closing = true;
    m_deadline->stop();
    m_socket->disconnectFromHost();
}
