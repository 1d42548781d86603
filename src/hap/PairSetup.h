#pragma once

#include "platform/SteadyClock.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

class PairingStore;
class SrpServer;
class Tlv8;

// Pair setup (M1..M6 of POST /pair-setup) for one accessory: at most one
// setup runs at a time, held by the connection that sent its M1 until the
// setup ends, that connection closes, `releaseAfter` has passed since the
// setup began (long enough for a person to type the setup code), or its
// holder lets `stepTimeout` pass after an answer without sending the next
// step while another address that waited longer asks for a setup. A phone
// sends M1 before it asks its user for the code, so only someone else's
// turn cuts a holder short; starting over does not move the step's time. The holder may start
// over with a new M1, but that does not move the release: nobody can keep
// the accessory to itself. A released setup goes to whoever has waited
// longest since holding one: neither the connection that lost it for time
// nor an address that held one more recently than another that is asking.
// Methods 0 and 1 (no hardware authentication) are accepted. A successful
// M5 stores the controller as an admin pairing. Safe to call from several
// threads.
class PairSetup
{
public:
    static constexpr int maxFailedAttempts = 100;

    explicit PairSetup(PairingStore &store, std::chrono::milliseconds releaseAfter = std::chrono::seconds(60),
                       SteadyClock clock = systemSteadyClock(),
                       std::chrono::milliseconds stepTimeout = std::chrono::seconds(5));
    ~PairSetup();

    // Answers one request body with the TLV8 response body (always sent with
    // status 200 and content type "application/pairing+tlv8").
    // `peer` is the connection's address.
    QByteArray handle(quint64 connectionId, const QByteArray &body, const QString &peer = {});
    // Whether the connection holds the running setup.
    bool isHeldBy(quint64 connectionId) const;
    // Releases the setup the connection held, if any.
    void connectionClosed(quint64 connectionId);

    int failedAttempts() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    QByteArray startSetup(quint64 connectionId, const QString &peer, const Tlv8 &request);
    bool anotherHasWaitedLonger(const QString &peer, TimePoint now);
    QByteArray verifyProof(const Tlv8 &request);
    QByteArray exchange(const Tlv8 &request);
    void reset();
    void releaseIfExpired();

    PairingStore &m_store;
    const std::chrono::milliseconds m_releaseAfter;
    const SteadyClock m_clock;
    const std::chrono::milliseconds m_stepTimeout;
    mutable QMutex m_mutex;
    // Connections whose setup was released for time: they may not take the
    // next one, which belongs to whoever else is waiting.
    QSet<quint64> m_timedOut;
    // Per address: when it was last given a setup, and when it last asked
    // for one in vain.
    QHash<QString, TimePoint> m_lastHeld;
    QHash<QString, TimePoint> m_lastRefused;
    // The running setup.
    bool m_active = false;
    quint64 m_owner = 0;
    QString m_ownerPeer;
    int m_expectedState = 0;
    TimePoint m_began;
    TimePoint m_lastAnswer; // when the holder was last answered
    std::unique_ptr<SrpServer> m_srp;
    QByteArray m_sessionKey;
};
