#pragma once

#include "hap/HapClock.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>

#include <chrono>
#include <memory>

class PairingStore;
class SrpServer;
class Tlv8;

// Pair setup (M1..M6 of POST /pair-setup) for one accessory: at most one
// setup runs at a time, held by the connection that sent its M1 until the
// setup ends, that connection closes, or `releaseAfter` has passed since the
// setup began (long enough for a person to type the setup code). The holder
// may start over with a new M1, but that does not move the release: nobody
// can keep the accessory to itself. Methods 0 and 1 (no hardware
// authentication) are accepted. A successful M5 stores the controller as an
// admin pairing. Safe to call from several threads.
class PairSetup
{
public:
    static constexpr int maxFailedAttempts = 100;

    explicit PairSetup(PairingStore &store, std::chrono::milliseconds releaseAfter = std::chrono::seconds(60),
                       HapClock clock = steadyHapClock());
    ~PairSetup();

    // Answers one request body with the TLV8 response body (always sent with
    // status 200 and content type "application/pairing+tlv8").
    QByteArray handle(quint64 connectionId, const QByteArray &body);
    // Releases the setup the connection held, if any.
    void connectionClosed(quint64 connectionId);

    int failedAttempts() const;

private:
    QByteArray startSetup(quint64 connectionId, const Tlv8 &request);
    QByteArray verifyProof(const Tlv8 &request);
    QByteArray exchange(const Tlv8 &request);
    void reset();
    void releaseIfExpired();

    PairingStore &m_store;
    const std::chrono::milliseconds m_releaseAfter;
    const HapClock m_clock;
    mutable QMutex m_mutex;
    // Connections whose setup was released for time: they may not take the
    // next one, which belongs to whoever else is waiting.
    QSet<quint64> m_timedOut;
    // The running setup.
    bool m_active = false;
    quint64 m_owner = 0;
    int m_expectedState = 0;
    std::chrono::steady_clock::time_point m_began;
    std::unique_ptr<SrpServer> m_srp;
    QByteArray m_sessionKey;
};
