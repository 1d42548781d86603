#pragma once

#include "hap/HapHttpParser.h"
#include "hap/PairVerify.h"
#include "hap/SecureSession.h"
#include "platform/SteadyClock.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class PairingStore;

// One controller connection on the server's thread: HTTP in the clear until
// pair verify succeeded, then the encrypted framing of a secure session.
//
// The connection reads one request at a time and then waits until the server
// serves it (takeRequest(), then served()); until then it reads nothing more,
// so a client that pipelines requests gets no more of the server's time than
// one that waits for each answer, and what it sends meanwhile stays in the
// kernel's buffers.
class HapConnection final : public QObject
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // A controller that stops reading is dropped once this much waits to be sent.
    static constexpr qint64 MaxPendingBytes = 1024 * 1024;

    using ReadyHandler = std::function<void(HapConnection &)>;
    using ClosedHandler = std::function<void(HapConnection &)>;
    // A diagnostic about what the peer sent: its kind and the whole line.
    using ProblemHandler = std::function<void(HapConnection &, const QString &kind, const QString &line)>;

    HapConnection(quint64 id, QTcpSocket *socket, SteadyClock clock, ReadyHandler onReady,
                  ClosedHandler onClosed, ProblemHandler onProblem);
    ~HapConnection() override;

    quint64 id() const { return m_id; }
    // The peer's address, as text.
    const QString &peer() const { return m_peer; }
    bool isVerified() const { return m_session != nullptr; }
    const QByteArray &controllerId() const { return m_controllerId; }
    // When the peer last sent something, or was last answered.
    TimePoint lastActivity() const { return m_lastActivity; }
    // Since when a request has been arriving without being complete, if one is.
    std::optional<TimePoint> incompleteSince() const { return m_incompleteSince; }

    // Reads what the kernel holds for a connection that has no request
    // waiting: a request that has arrived, or the peer's close, shows at once.
    void readArrived();
    // The request read and not yet served, if any.
    const HapHttpRequest *waitingRequest() const { return m_waiting ? &*m_waiting : nullptr; }
    HapHttpRequest takeRequest();
    // After the server answered the request it took: closes when the
    // controller asked for that, else reads the next request.
    void served(const HapHttpRequest &request, bool wasVerified);

    void sendResponse(int status, const QByteArray &contentType, const QByteArray &body);
    void sendEvent(const QByteArray &body);
    // Answers one pair-verify request body (the TLV8 response body); the
    // connection's pair verify is made on first use.
    QByteArray pairVerifyStep(const PairingStore &store, const QByteArray &body);
    // The keys of a pair verify that has just succeeded, if one has.
    std::optional<HapSessionKeys> verifiedKeys() const;
    // In the middle of pair verify: its M2 answered, its M3 not yet come.
    bool isInPairVerify() const { return m_verify && m_verify->awaitsM3(); }
    // When pair verify first answered an M2 on this connection; a connection
    // gets one such start to finish in, however often it begins again.
    std::optional<TimePoint> pairVerifyBegan() const { return m_pairVerifyBegan; }
    // After the response that completed pair verify was sent: from now on
    // every byte in either direction is framed and encrypted.
    void startSession(const HapSessionKeys &keys);

    void setSubscribed(int aid, int iid, bool on);
    bool isSubscribed(int aid, int iid) const { return m_subscriptions.contains(key(aid, iid)); }

    // Closes once what was written has been sent.
    void close();
    // Drops the connection at once; the closed handler is not called.
    void drop();
    // Drops the connection at once; the closed handler is called.
    void abort();

private:
    static quint64 key(int aid, int iid) { return (quint64(quint32(aid)) << 32) | quint32(iid); }
    void readNext();
    [[nodiscard]] bool appendDecrypted(QByteArray bytes);
    void send(const QByteArray &message);

    const quint64 m_id;
    QTcpSocket *m_socket;
    const QString m_peer;
    const SteadyClock m_clock;
    ReadyHandler m_onReady;
    ClosedHandler m_onClosed;
    ProblemHandler m_onProblem;
    HapHttpParser m_parser;
    std::optional<HapHttpRequest> m_waiting;
    std::unique_ptr<PairVerify> m_verify;
    std::optional<TimePoint> m_pairVerifyBegan;
    std::unique_ptr<SecureSession> m_session;
    QByteArray m_controllerId;
    QSet<quint64> m_subscriptions;
    TimePoint m_lastActivity;
    std::optional<TimePoint> m_incompleteSince;
    bool m_closing = false;
};
