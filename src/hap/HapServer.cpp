#include "hap/HapServer.h"

#include "hap/HapAccessoryDatabase.h"
#include "hap/HapCharacteristicRequests.h"
#include "hap/HapConnection.h"
#include "hap/HapDevice.h"
#include "hap/HapStatus.h"
#include "hap/HapValueEvents.h"
#include "hap/HapWriteHandler.h"
#include "hap/PairSetup.h"
#include "hap/Pairings.h"
#include "platform/Bonjour.h"
#include "platform/Diagnostics.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
const QByteArray HapJson = "application/hap+json";
const QByteArray PairingTlv = "application/pairing+tlv8";

QByteArray statusBody(int status)
{
    return QJsonDocument(QJsonObject{{"status", status}}).toJson(QJsonDocument::Compact);
}
} // namespace

// Everything that runs on the server's thread.
class HapServer::Core final : public QObject
{
public:
    Core(HapDevice &device, Bonjour &bonjour, const HapServerOptions &options)
        : m_device(device)
        , m_bonjour(bonjour)
        , m_maxConnections(options.maxConnections)
        , m_requestDeadlineMs(options.requestDeadlineMs)
        , m_pairSetup(device, std::chrono::milliseconds(options.pairSetupTimeoutMs))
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
        m_publication = m_bonjour.publish(
            {m_device.name(), QStringLiteral("_hap._tcp."), QStringLiteral("local."),
             m_tcp->serverPort(), m_device.txtRecord()},
            [device = &m_device](const QString &name) { device->rename(name); });
        return m_tcp->serverPort();
    }

    void shutdown()
    {
        m_publication.reset();
        const auto connections = m_connections;
        m_connections.clear();
        for (HapConnection *c : connections)
            delete c;
        delete m_tcp;
        m_tcp = nullptr;
    }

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
                           QJsonObject{{"characteristics",
                                        QJsonArray{QJsonObject{{"aid", aid},
                                                               {"iid", iid},
                                                               {"value", QJsonValue::fromVariant(value)}}}}})
                           .toJson(QJsonDocument::Compact);
            c->sendEvent(body);
        }
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_tcp->nextPendingConnection()) {
            if (m_connections.size() >= m_maxConnections && !dropLongestIdleUnverified()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            const quint64 id = ++m_nextConnectionId;
            auto *connection = new HapConnection(
                id, socket, m_requestDeadlineMs, [this](HapConnection &c, const HapHttpRequest &r) { handle(c, r); },
                [this](HapConnection &c) { closed(c); });
            m_connections.insert(id, connection);
        }
    }

    // At the cap, a connection that never verified and has been quiet the
    // longest makes room, so idle or abandoned sockets cannot keep
    // controllers out. Verified controllers are never dropped for a newcomer.
    bool dropLongestIdleUnverified()
    {
        HapConnection *victim = nullptr;
        for (HapConnection *c : std::as_const(m_connections))
            if (!c->isVerified() && (!victim || c->idleMs() > victim->idleMs()))
                victim = c;
        if (!victim)
            return false;
        m_connections.remove(victim->id());
        m_pairSetup.connectionClosed(victim->id());
        victim->drop();
        victim->deleteLater();
        return true;
    }

    void closed(HapConnection &connection)
    {
        m_pairSetup.connectionClosed(connection.id());
        if (m_connections.remove(connection.id()))
            connection.deleteLater();
    }

    void handle(HapConnection &c, const HapHttpRequest &r)
    {
        const bool post = r.method == "POST";
        if (r.path == "/pair-setup" && post) {
            c.sendResponse(200, PairingTlv, m_pairSetup.handle(c.id(), r.body));
        } else if (r.path == "/pair-verify" && post && !c.isVerified()) {
            PairVerify &verify = c.pairVerify(m_device);
            c.sendResponse(200, PairingTlv, verify.handle(r.body));
            if (verify.result())
                c.startSession(*verify.result());
        } else if (r.path == "/identify" && post) {
            if (m_device.isPaired()) {
                c.sendResponse(400, HapJson, statusBody(HapStatus::InsufficientPrivileges));
            } else {
                Diagnostics::log(QStringLiteral("[HomeKit] Identify"));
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
    const int m_maxConnections;
    const int m_requestDeadlineMs;
    PairSetup m_pairSetup;
    QTcpServer *m_tcp = nullptr;
    std::unique_ptr<BonjourPublication> m_publication;
    QHash<quint64, HapConnection *> m_connections;
    quint64 m_nextConnectionId = 0;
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
    server->m_thread.start();

    QString why;
    QMetaObject::invokeMethod(
        server->m_core,
        [&] { server->m_port = server->m_core->listen(options.port, &why); },
        Qt::BlockingQueuedConnection);
    if (server->m_port == 0) {
        if (error)
            *error = why;
        return nullptr;
    }

    Core *core = server->m_core;
    server->m_eventSubscription =
        device.valueEvents()->subscribe([core](int aid, int iid, const QVariant &value) {
            QMetaObject::invokeMethod(core, [=] { core->deliver(aid, iid, value, 0); },
                                      Qt::QueuedConnection);
        });
    device.setAdvertisementListener([core] {
        QMetaObject::invokeMethod(core, [core] { core->renewTxt(); }, Qt::QueuedConnection);
    });
    // A change that happened before the listener was in place.
    QMetaObject::invokeMethod(core, [core] { core->renewTxt(); }, Qt::QueuedConnection);
    return server;
}

HapServer::~HapServer()
{
    // First stop everything that posts to the server's thread, then stop it.
    m_device.setAdvertisementListener({});
    if (m_eventSubscription)
        m_device.valueEvents()->unsubscribe(m_eventSubscription);
    if (m_thread.isRunning()) {
        QMetaObject::invokeMethod(m_core, [this] { m_core->shutdown(); },
                                  Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    delete m_core;
}
