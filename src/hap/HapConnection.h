#pragma once

#include "hap/HapHttpParser.h"
#include "hap/PairVerify.h"
#include "hap/SecureSession.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QTimer;
class PairingStore;

// One controller connection on the server's thread: HTTP in the clear until
// pair verify succeeded, then the encrypted framing of a secure session.
class HapConnection final : public QObject
{
public:
    // A controller that stops reading is dropped once this much waits to be sent.
    static constexpr qint64 MaxPendingBytes = 1024 * 1024;

    using RequestHandler = std::function<void(HapConnection &, const HapHttpRequest &)>;
    using ClosedHandler = std::function<void(HapConnection &)>;

    // A request begun must be complete within `requestDeadlineMs`.
    HapConnection(quint64 id, QTcpSocket *socket, int requestDeadlineMs, RequestHandler onRequest,
                  ClosedHandler onClosed);
    ~HapConnection() override;

    quint64 id() const { return m_id; }
    bool isVerified() const { return m_session != nullptr; }
    const QByteArray &controllerId() const { return m_controllerId; }
    // Milliseconds since the controller last sent anything (or connected).
    qint64 idleMs() const { return m_sinceInput.elapsed(); }

    void sendResponse(int status, const QByteArray &contentType, const QByteArray &body);
    void sendEvent(const QByteArray &body);
    // Pair verify for this connection, made on first use.
    PairVerify &pairVerify(const PairingStore &store);
    // After the response that completed pair verify was sent: from now on
    // every byte in either direction is framed and encrypted.
    void startSession(const HapSessionKeys &keys);

    void setSubscribed(int aid, int iid, bool on);
    bool isSubscribed(int aid, int iid) const { return m_subscriptions.contains(key(aid, iid)); }

    // Closes once what was written has been sent.
    void close();
    // Drops the connection at once; the closed handler is not called.
    void drop();

private:
    static quint64 key(int aid, int iid) { return (quint64(quint32(aid)) << 32) | quint32(iid); }
    void onReadyRead();
    void feed(QByteArray bytes);
    void send(const QByteArray &message);
    void updateDeadline();

    const quint64 m_id;
    QTcpSocket *m_socket;
    QTimer *m_deadline;
    RequestHandler m_onRequest;
    ClosedHandler m_onClosed;
    HapHttpParser m_parser;
    std::unique_ptr<PairVerify> m_verify;
    std::unique_ptr<SecureSession> m_session;
    QByteArray m_controllerId;
    QSet<quint64> m_subscriptions;
    QElapsedTimer m_sinceInput;
    bool m_closing = false;
};
