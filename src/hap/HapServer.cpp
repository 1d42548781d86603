#include "hap/HapServer.h"

#include "hap/HapAccessoryDatabase.h"
#include "hap/HapCharacteristicRequests.h"
#include "hap/HapConnection.h"
#include "hap/HapDevice.h"
#include "hap/HapServerLog.h"
#include "hap/HapStatus.h"
#include "hap/HapValueEvents.h"
#include "hap/HapWriteHandler.h"
#include "hap/PairSetup.h"
#include "hap/Pairings.h"
#include "hap/Tlv8.h"
#include "platform/Bonjour.h"
#include "platform/Diagnostics.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <tuple>

namespace {
using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const QByteArray HapJson = "application/hap+json";
const QByteArray PairingTlv = "application/pairing+tlv8";

QByteArray statusBody(int status)
{
    return QJsonDocument(QJsonObject{{"status", status}}).toJson(QJsonDocument::Compact);
}

// What serving a request from a connection without a session costs, and so
// how it is paced. Pair verify's M1 costs a key agreement and a signature,
// pair setup's M1 an SRP key; every later step of either needs an M1 before
// it, so pacing the M1s a peer may send bounds what it can make the server
// compute. The later steps of a pair verify or setup the connection is in
// are not held back; every other request (answered 470, or an error of the
// pair steps) is cheap, but is paced all the same, so a client that
// pipelines them neither keeps the thread busy nor is ever without a
// request waiting.
enum class Cost { Costly, Cheap, Continuing };

std::optional<quint8> pairState(const HapHttpRequest &r)
{
    if (r.method != "POST" || (r.path != "/pair-verify" && r.path != "/pair-setup"))
        return std::nullopt;
    const auto tlv = Tlv8::decode(r.body);
    return tlv ? tlv->byteValue(HapTlvType::State) : std::nullopt;
}

// A pace of steps: `burst` at once, then one every `every` (the generic cell
// rate algorithm: `m_ready` is when the pace would be fully back).
class StepPace
{
public:
    StepPace(int burst, nanoseconds every)
        : m_slack(every * (burst - 1))
        , m_every(every)
    {
    }
    // How long until a step may start; zero when it may now.
    nanoseconds wait(TimePoint now) const
    {
        return m_ready > now + m_slack ? m_ready - (now + m_slack) : nanoseconds(0);
    }
    void take(TimePoint now) { m_ready = std::max(m_ready, now) + m_every; }
    bool isRested(TimePoint now) const { return m_ready <= now; }

private:
    nanoseconds m_slack;
    nanoseconds m_every;
    TimePoint m_ready{};
};

// A controller verifies with one M1 and pairs with one or two: a connection
// gets a few at once and then two a second; one address (which may hold
// several controllers, or a home hub) a few more and then sixteen a second.
constexpr int ConnectionBurst = 4;
constexpr milliseconds ConnectionEvery{500};
constexpr int AddressBurst = 16;
constexpr nanoseconds AddressEvery{62'500'000};
// A controller without a session has little else to ask (identify, a 470
// at most): a few at once, then four a second per connection and 32 per
// address.
constexpr int CheapConnectionBurst = 4;
constexpr milliseconds CheapConnectionEvery{250};
constexpr int CheapAddressBurst = 32;
constexpr nanoseconds CheapAddressEvery{31'250'000};
// A connection that sent nothing for this long is quiet, not about to speak.
constexpr std::chrono::seconds QuietFor{10};
// Costly steps served before the server looks at its sockets again.
constexpr int CostlyStepsPerTurn = 2;
// Connections taken from the listen queue before the server reads the
// sockets it has: a burst of connections is not let in so fast that the
// ones let in first are dropped before their first request is read.
constexpr int AcceptsPerTurn = 8;

// The paces of one connection or one address.
struct Paces
{
    StepPace costly;
    StepPace cheap;
    StepPace &of(Cost cost) { return cost == Cost::Costly ? costly : cheap; }
    bool isRested(TimePoint now) const { return costly.isRested(now) && cheap.isRested(now); }
};
Paces connectionPaces()
{
    return {{ConnectionBurst, ConnectionEvery}, {CheapConnectionBurst, CheapConnectionEvery}};
}
Paces addressPaces()
{
    return {{AddressBurst, AddressEvery}, {CheapAddressBurst, CheapAddressEvery}};
}
} // namespace

// Everything that runs on the server's thread.
class HapServer::Core final : public QObject
{
public:
    Core(HapDevice &device, Bonjour &bonjour, const HapServerOptions &options)
        : m_device(device)
        , m_bonjour(bonjour)
        , m_clock(options.clock)
        , m_pairVerifyPlaces(std::max(1, options.pairVerifyPlaces))
        , m_otherPlaces(std::max(1, options.maxConnections - options.pairVerifyPlaces))
        , m_maxSessions(std::max(1, options.maxSessions))
        , m_maxSessionsPerPairing(std::max(1, options.maxSessionsPerPairing))
        , m_requestDeadline(options.requestDeadlineMs)
        , m_pairVerifyTimeout(options.pairVerifyTimeoutMs)
        , m_housekeepingInterval(options.housekeepingIntervalMs)
        , m_pairSetup(device, milliseconds(options.pairSetupTimeoutMs), options.clock,
                      milliseconds(options.pairSetupStepTimeoutMs))
        , m_log(options.clock)
    {
    }

    // On the server's thread.
    quint16 listen(quint16 port, QString *error)
    {
        m_tcp = new QTcpServer(this);
        if (!m_tcp->listen(QHostAddress::Any, port)) {
            *error = QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(m_tcp->errorString());
            return 0;
        }
        connect(m_tcp, &QTcpServer::newConnection, this, [this] { accept(); });
        m_housekeeping = new QTimer(this);
        m_housekeeping->setInterval(m_housekeepingInterval);
        connect(m_housekeeping, &QTimer::timeout, this, [this] { keepHouse(); });
        m_paceWait = new QTimer(this);
        m_paceWait->setSingleShot(true);
        connect(m_paceWait, &QTimer::timeout, this, [this] { serveTurn(); });
        m_publication =
            m_bonjour.publish({m_device.name(), QStringLiteral("_hap._tcp."), QStringLiteral("local."),
                               m_tcp->serverPort(), m_device.txtRecord()},
                              [device = &m_device](const QString &name) { device->rename(name); });
        return m_tcp->serverPort();
    }

    void shutdown()
    {
        if (m_housekeeping) {
            m_housekeeping->stop();
            m_paceWait->stop();
        }
        m_publication.reset();
        const auto connections = m_connections;
        m_connections.clear();
        for (HapConnection *c : connections)
            delete c;
        delete m_tcp;
        m_tcp = nullptr;
    }

    // The owner frees the core once the server's thread has ended. That end
    // is ordered by QThread's own locks, which ThreadSanitizer cannot see, so
    // the hand-off is also made here: the thread's last act on the core
    // releases this flag (from QThread::finished, after its event loop) and
    // the owner acquires it after QThread::wait(), before the free.
    void threadEnded() { m_threadEnded.store(true, std::memory_order_release); }
    bool hasThreadEnded() const { return m_threadEnded.load(std::memory_order_acquire); }

    void renewTxt()
    {
        if (m_publication)
            m_publication->updateTxt(m_device.txtRecord());
    }

    // A value changed: tell every verified controller that subscribed to it,
    // except the one whose write changed it.
    void deliver(int aid, int iid, const QVariant &value, quint64 except)
    {
        QByteArray body;
        for (HapConnection *c : std::as_const(m_connections)) {
            if (c->id() == except || !c->isVerified() || !c->isSubscribed(aid, iid))
                continue;
            if (body.isEmpty())
                body = QJsonDocument(
                           QJsonObject{
                               {"characteristics",
                                QJsonArray{QJsonObject{
                                    {"aid", aid}, {"iid", iid}, {"value", QJsonValue::fromVariant(value)}}}}})
                           .toJson(QJsonDocument::Compact);
            c->sendEvent(body);
        }
    }

private:
    void accept()
    {
        if (!m_tcp)
            return; // a continuation that came after the shutdown
        for (int taken = 0; taken < AcceptsPerTurn; ++taken) {
            QTcpSocket *socket = m_tcp->nextPendingConnection();
            if (!socket)
                return;
            if (count(Place::Other) >= m_otherPlaces)
                readSilentConnections();
            if (count(Place::Other) >= m_otherPlaces && !makeRoom()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            const quint64 id = ++m_nextConnectionId;
            auto *connection = new HapConnection(
                id, socket, m_clock, [this](HapConnection &) { scheduleTurn(); },
                [this](HapConnection &c) { closed(c); },
                [this](HapConnection &c, const QString &kind, const QString &line) {
                    m_log.note(c.peer(), kind, line);
                });
            m_connections.insert(id, connection);
            if (!m_housekeeping->isActive())
                m_housekeeping->start();
        }
        // The rest after the sockets already taken have been read.
        if (m_tcp->hasPendingConnections())
            QMetaObject::invokeMethod(
                this, [this] { accept(); }, Qt::QueuedConnection);
    }

    // Which of the server's places a connection takes.
    enum class Place { Other, PairVerify, Session };
    static Place placeOf(const HapConnection &c)
    {
        return c.isVerified() ? Place::Session : c.isInPairVerify() ? Place::PairVerify : Place::Other;
    }
    int count(Place place) const
    {
        return int(std::count_if(m_connections.cbegin(), m_connections.cend(),
                                 [place](const HapConnection *c) { return placeOf(*c) == place; }));
    }

    // Connections that have said nothing so far may have spoken, or hung up,
    // since the thread last read its sockets; a burst of connections must
    // not make a controller whose request is already here look silent.
    void readSilentConnections()
    {
        QList<QPointer<HapConnection>> silent;
        for (HapConnection *c : std::as_const(m_connections))
            if (placeOf(*c) == Place::Other && !c->waitingRequest())
                silent.append(c);
        for (const QPointer<HapConnection> &c : std::as_const(silent))
            if (c && m_connections.contains(c->id()))
                c->readArrived();
    }

    // When the other places are all taken, one of their connections makes
    // room, so idle, abandoned or flooding sockets cannot keep controllers
    // out: first one quiet for a while (the longest), then one whose waiting
    // request is held back by its own pace (it sends faster than any
    // controller does; the one that sent the most), then one held back by
    // its address's pace or waiting for a pair verify place, then one
    // connected and quiet so far (the one connected first). A connection in
    // the middle of pair verify or with a session has a place of its own
    // and is never dropped for a newcomer; nor is one whose request is
    // about to be served.
    bool makeRoom()
    {
        const TimePoint now = m_clock();
        HapConnection *victim = nullptr;
        std::tuple<int, nanoseconds::rep, qint64> worst{};
        for (HapConnection *c : std::as_const(m_connections)) {
            if (placeOf(*c) != Place::Other)
                continue;
            const nanoseconds idle = now - c->lastActivity();
            std::tuple<int, nanoseconds::rep, qint64> rank;
            if (const HapHttpRequest *waiting = c->waitingRequest()) {
                const Cost cost = costOf(*c, *waiting);
                if (cost == Cost::Continuing)
                    continue;
                if (ownPaceWait(c->id(), cost, now) > nanoseconds(0))
                    rank = {3, m_requestsStarted.value(c->id()), -qint64(c->id())};
                else if (addressPaceWait(c->peer(), cost, now) > nanoseconds(0)
                         || waitsForPlace(*c, *waiting))
                    rank = {1, idle.count(), -qint64(c->id())};
                else
                    continue;
            } else {
                rank = {idle >= QuietFor ? 4 : 0, idle.count(), -qint64(c->id())};
            }
            if (!victim || rank > worst) {
                victim = c;
                worst = rank;
            }
        }
        if (!victim)
            return false;
        dropConnection(*victim);
        return true;
    }

    void dropConnection(HapConnection &c)
    {
        forget(c.id());
        c.drop();
        c.deleteLater();
    }

    Cost costOf(const HapConnection &c, const HapHttpRequest &r) const
    {
        const auto state = pairState(r);
        if (!state)
            return Cost::Cheap;
        if (*state == 1)
            return Cost::Costly;
        const bool inStep = r.path == "/pair-verify" ? c.isInPairVerify() : m_pairSetup.isHeldBy(c.id());
        return inStep ? Cost::Continuing : Cost::Cheap;
    }

    // A pair verify M1 that would put the connection into pair verify waits
    // while every place for that is taken.
    bool waitsForPlace(const HapConnection &c, const HapHttpRequest &r) const
    {
        return r.path == "/pair-verify" && !c.isInPairVerify() && pairState(r) == 1
            && count(Place::PairVerify) >= m_pairVerifyPlaces;
    }

    nanoseconds ownPaceWait(quint64 id, Cost cost, TimePoint now)
    {
        const auto pace = m_connectionPace.find(id);
        return pace == m_connectionPace.end() ? nanoseconds(0) : pace->second.of(cost).wait(now);
    }
    nanoseconds addressPaceWait(const QString &peer, Cost cost, TimePoint now)
    {
        const auto pace = m_addressPace.find(peer);
        return pace == m_addressPace.end() ? nanoseconds(0) : pace->second.of(cost).wait(now);
    }

    void forget(quint64 id)
    {
        m_connections.remove(id);
        m_connectionPace.erase(id);
        m_requestsStarted.remove(id);
        m_lastServed.remove(id);
        m_pairSetup.connectionClosed(id);
        // A place may have come free for a request that waits for one.
        scheduleTurn();
    }

    void closed(HapConnection &connection)
    {
        const bool known = m_connections.contains(connection.id());
        forget(connection.id());
        if (known)
            connection.deleteLater();
    }

    // Deadlines of requests begun and of pair verify, the log's summaries,
    // the pace of requests: all read the clock here, so a test that moves
    // the clock sees them act within one interval.
    void keepHouse()
    {
        const TimePoint now = m_clock();
        for (HapConnection *c : m_connections.values()) {
            const auto since = c->incompleteSince();
            const auto verifyBegan = c->pairVerifyBegan();
            if ((since && now - *since >= m_requestDeadline)
                || (!c->isVerified() && verifyBegan && now - *verifyBegan >= m_pairVerifyTimeout))
                c->abort();
        }
        m_log.flush();
        for (auto it = m_addressPace.begin(); it != m_addressPace.end();)
            it = it->second.isRested(now) ? m_addressPace.erase(it) : std::next(it);
        serveTurn();
        if (m_connections.isEmpty() && m_log.isEmpty() && m_addressPace.empty())
            m_housekeeping->stop();
    }

    void scheduleTurn()
    {
        if (m_turnScheduled)
            return;
        m_turnScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { serveTurn(); }, Qt::QueuedConnection);
    }

    // One turn: one request of every verified connection that has one, then
    // one of every other connection, longest unserved first, each as its
    // pace allows and the costly pair steps only a few per turn. Then the
    // thread goes back to its sockets, so a paired controller's request
    // waits behind at most one turn.
    void serveTurn()
    {
        m_turnScheduled = false;
        const TimePoint now = m_clock();
        QList<quint64> verified, unverified;
        for (HapConnection *c : std::as_const(m_connections))
            if (c->waitingRequest())
                (c->isVerified() ? verified : unverified).append(c->id());
        for (quint64 id : std::as_const(verified))
            serve(id, now);

        std::sort(unverified.begin(), unverified.end(), [this](quint64 a, quint64 b) {
            return std::pair(m_lastServed.value(a), a) < std::pair(m_lastServed.value(b), b);
        });
        int costly = 0;
        bool again = !verified.isEmpty();
        std::optional<nanoseconds> paceWait;
        for (quint64 id : std::as_const(unverified)) {
            HapConnection *c = m_connections.value(id);
            if (!c || !c->waitingRequest())
                continue;
            const Cost cost = costOf(*c, *c->waitingRequest());
            if (cost == Cost::Costly) {
                if (waitsForPlace(*c, *c->waitingRequest()))
                    continue; // until a connection leaves pair verify
                if (costly == CostlyStepsPerTurn) {
                    again = true;
                    continue;
                }
            }
            if (cost != Cost::Continuing) {
                StepPace &own = m_connectionPace.try_emplace(id, connectionPaces()).first->second.of(cost);
                StepPace &address =
                    m_addressPace.try_emplace(c->peer(), addressPaces()).first->second.of(cost);
                const nanoseconds wait = std::max(own.wait(now), address.wait(now));
                if (wait > nanoseconds(0)) {
                    paceWait = std::min(paceWait.value_or(wait), wait);
                    continue;
                }
                own.take(now);
                address.take(now);
                ++m_requestsStarted[id];
                if (cost == Cost::Costly)
                    ++costly;
            }
            serve(id, now);
            again = again || (m_connections.contains(id) && c->waitingRequest());
        }

        if (again)
            scheduleTurn();
        if (paceWait && !m_paceWait->isActive()) {
            // The clock decides; the housekeeping looks again in any case.
            const auto ms = std::chrono::ceil<milliseconds>(*paceWait).count();
            m_paceWait->start(int(std::clamp<qint64>(ms, 1, m_housekeepingInterval.count())));
        }
    }

    void serve(quint64 id, TimePoint now)
    {
        HapConnection *c = m_connections.value(id);
        if (!c || !c->waitingRequest())
            return;
        const bool wasVerified = c->isVerified();
        const HapHttpRequest request = c->takeRequest();
        m_lastServed[id] = now;
        QPointer<HapConnection> alive(c);
        handle(*c, request);
        if (alive && m_connections.contains(id))
            c->served(request, wasVerified);
    }

    void handle(HapConnection &c, const HapHttpRequest &r)
    {
        const bool post = r.method == "POST";
        if (r.path == "/pair-setup" && post) {
            c.sendResponse(200, PairingTlv, m_pairSetup.handle(c.id(), r.body, c.peer()));
        } else if (r.path == "/pair-verify" && post && !c.isVerified()) {
            QByteArray answer = c.pairVerifyStep(m_device, r.body);
            const auto keys = c.verifiedKeys();
            if (keys && !admitSession(c, *keys)) {
                c.sendResponse(200, PairingTlv, Tlv8::errorResponse(4, HapTlvError::Busy));
                c.close();
                return;
            }
            c.sendResponse(200, PairingTlv, answer);
            if (keys)
                c.startSession(*keys);
            if (!c.isInPairVerify())
                scheduleTurn(); // its place may be what another M1 waits for
        } else if (r.path == "/identify" && post) {
            if (m_device.isPaired()) {
                c.sendResponse(400, HapJson, statusBody(HapStatus::InsufficientPrivileges));
            } else {
                m_log.note(c.peer(), QStringLiteral("Identify"), QStringLiteral("Identify"));
                c.sendResponse(204, {}, {});
            }
        } else if (!c.isVerified()) {
            c.sendResponse(470, HapJson, statusBody(HapStatus::InsufficientPrivileges));
        } else if (r.path == "/accessories" && r.method == "GET") {
            c.sendResponse(200, HapJson, HapAccessoryDatabase::json(m_device));
        } else if (r.path == "/characteristics" && r.method == "GET") {
            const auto response = HapCharacteristicRequests::read(
                m_device, r.query, [&c](int aid, int iid) { return c.isSubscribed(aid, iid); });
            c.sendResponse(response.status, HapJson, response.body);
        } else if (r.path == "/characteristics" && r.method == "PUT") {
            writeCharacteristics(c, r.body);
        } else if (r.path == "/pairings" && post) {
            const auto outcome = Pairings::handle(m_device, c.controllerId(), r.body);
            c.sendResponse(200, PairingTlv, outcome.response);
            for (HapConnection *other : std::as_const(m_connections))
                if (other->isVerified() && outcome.removedControllers.contains(other->controllerId()))
                    other->close();
        } else {
            c.sendResponse(404, HapJson, statusBody(HapStatus::ResourceDoesNotExist));
        }
    }

    // Whether a controller that has just verified may have its session,
    // after making room for it: a controller's own oldest session gives way
    // to its newest beyond its share; when the sessions are all taken, the
    // oldest of the controller that holds the most gives way to an admin
    // always (the owner can always get in, also to remove a guest), and to
    // anyone else only when that controller holds more than one more than
    // the newcomer's.
    bool admitSession(const HapConnection &newcomer, const HapSessionKeys &keys)
    {
        QHash<QByteArray, QList<HapConnection *>> sessions;
        int total = 0;
        for (HapConnection *c : std::as_const(m_connections)) {
            if (c->isVerified() && c != &newcomer) {
                sessions[c->controllerId()].append(c);
                ++total;
            }
        }
        const auto dropOldest = [this, &total](QList<HapConnection *> &list) {
            const auto oldest = std::min_element(list.begin(), list.end(),
                                                 [](auto *a, auto *b) { return a->id() < b->id(); });
            m_log.note((*oldest)->peer(), QStringLiteral("Session given way"),
                       QStringLiteral("Closed the oldest session of a controller to make room: ")
                           + (*oldest)->peer());
            dropConnection(**oldest);
            list.erase(oldest);
            --total;
        };
        QList<HapConnection *> &own = sessions[keys.controllerId];
        if (own.size() >= m_maxSessionsPerPairing)
            dropOldest(own);
        if (total < m_maxSessions)
            return true;
        auto most = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (it->size() > most->size())
                most = it;
        if (!keys.admin && most->size() <= own.size() + 1)
            return false;
        dropOldest(*most);
        return true;
    }

    void writeCharacteristics(HapConnection &c, const QByteArray &body)
    {
        const auto outcome = HapCharacteristicRequests::write(m_device, body);
        for (const auto &s : outcome.subscriptions)
            c.setSubscribed(s.aid, s.iid, s.on);
        c.sendResponse(outcome.response.status, outcome.response.body.isEmpty() ? QByteArray() : HapJson,
                       outcome.response.body);
        // The values are stored and no lock is held: the handlers may read
        // or set any value.
        for (const auto &w : outcome.written) {
            if (auto handler = w.accessory->writeHandler())
                handler->characteristicWritten(w.characteristic, w.service, w.accessory, w.value);
            if (w.changed)
                deliver(w.accessory->aid(), w.characteristic->iid(), w.value, c.id());
        }
    }

    HapDevice &m_device;
    Bonjour &m_bonjour;
    const SteadyClock m_clock;
    const int m_pairVerifyPlaces;
    const int m_otherPlaces;
    const int m_maxSessions;
    const int m_maxSessionsPerPairing;
    const milliseconds m_requestDeadline;
    const milliseconds m_pairVerifyTimeout;
    const milliseconds m_housekeepingInterval;
    PairSetup m_pairSetup;
    HapServerLog m_log;
    QTcpServer *m_tcp = nullptr;
    QTimer *m_housekeeping = nullptr;
    QTimer *m_paceWait = nullptr;
    std::unique_ptr<BonjourPublication> m_publication;
    QHash<quint64, HapConnection *> m_connections;
    quint64 m_nextConnectionId = 0;
    bool m_turnScheduled = false;
    // Per connection without a session: the pace of its requests, how many
    // it started, and when it was last served.
    std::map<quint64, Paces> m_connectionPace;
    QHash<quint64, int> m_requestsStarted;
    QHash<quint64, TimePoint> m_lastServed;
    // The pace of requests per peer address, while not rested.
    std::map<QString, Paces> m_addressPace;
    std::atomic<bool> m_threadEnded = false;
};

HapServer::HapServer(HapDevice &device)
    : m_device(device)
{
}

std::unique_ptr<HapServer> HapServer::start(HapDevice &device, Bonjour &bonjour,
                                            const HapServerOptions &options, QString *error)
{
    std::unique_ptr<HapServer> server(new HapServer(device));
    server->m_thread.setObjectName(QStringLiteral("HomeKit server"));
    server->m_core = new Core(device, bonjour, options);
    server->m_core->moveToThread(&server->m_thread);
    Core *core = server->m_core;
    QObject::connect(
        &server->m_thread, &QThread::finished, core, [core] { core->threadEnded(); }, Qt::DirectConnection);
    server->m_thread.start();

    QString why;
    QMetaObject::invokeMethod(
        server->m_core, [&] { server->m_port = server->m_core->listen(options.port, &why); },
        Qt::BlockingQueuedConnection);
    if (server->m_port == 0) {
        if (error)
            *error = why;
        return nullptr;
    }

    server->m_eventSubscription =
        device.valueEvents()->subscribe([core](int aid, int iid, const QVariant &value) {
            QMetaObject::invokeMethod(
                core, [=] { core->deliver(aid, iid, value, 0); }, Qt::QueuedConnection);
        });
    device.setAdvertisementListener([core] {
        QMetaObject::invokeMethod(
            core, [core] { core->renewTxt(); }, Qt::QueuedConnection);
    });
    // A change that happened before the listener was in place.
    QMetaObject::invokeMethod(
        core, [core] { core->renewTxt(); }, Qt::QueuedConnection);
    return server;
}

HapServer::~HapServer()
{
    // First stop everything that posts to the server's thread, then stop it.
    m_device.setAdvertisementListener({});
    if (m_eventSubscription)
        m_device.valueEvents()->unsubscribe(m_eventSubscription);
    if (m_thread.isRunning()) {
        QMetaObject::invokeMethod(
            m_core, [this] { m_core->shutdown(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        [[maybe_unused]] const bool ended = m_core->hasThreadEnded();
        Q_ASSERT(ended);
    }
    delete m_core;
}
