#include "hap/HapDevice.h"
#include "hap/HapServer.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBonjour.h"
#include "fakes/MemoryCredentialStore.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lamp = HapAccessory::lightbulb({"LED Strip", "LED-001", "unknown", "unknown", "1"}, {},
                                       HapLightbulbColour::HueSaturation, true);
        device = HapDevice::create({"Kestrune", "BT-001", "unknown", "unknown", "1"}, "101-01-101",
                                   HapFileStorage(dir.filePath("hap.json")), {lamp}, nullptr,
                                   {&credentials, {}});
        ASSERT_TRUE(device);
    }

    std::unique_ptr<HapServer> start(HapServerOptions options = {})
    {
        QString error;
        auto server = HapServer::start(*device, bonjour, options, &error);
        EXPECT_TRUE(server) << error.toStdString();
        return server;
    }

    // One request on a fresh connection; the status line's code, or 0 when
    // the connection closed without an answer.
    static int status(QTcpSocket &socket, const QByteArray &request)
    {
        socket.write(request);
        QByteArray answer;
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer.split(' ').value(1).toInt();
    }

    static bool waitFor(const std::function<bool()> &condition)
    {
        QElapsedTimer t;
        t.start();
        bool met = false;
        while (!(met = condition()) && t.elapsed() < 5000)
            QThread::msleep(5);
        return met;
    }

    QTemporaryDir dir;
    MemoryCredentialStore credentials;
    CapturedDiagnostics diagnostics;
    FakeBonjour bonjour;
    std::shared_ptr<HapAccessory> lamp;
    std::unique_ptr<HapDevice> device;
};

TEST_F(ServerTest, AnswersOnIPv4AndIPv6Loopback)
{
    auto server = start();
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpSocket socket;
        socket.connectToHost(address, server->port());
        if (!socket.waitForConnected(2000)) {
            EXPECT_EQ(address.protocol(), QAbstractSocket::IPv6Protocol) << "no IPv4 loopback";
            continue;
        }
        EXPECT_EQ(status(socket, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
        // The connection stays open for the next request.
        EXPECT_EQ(status(socket, "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), 204);
        EXPECT_EQ(status(socket, "GET /nowhere HTTP/1.1\r\n\r\n"), 470);
    }
}

TEST_F(ServerTest, PortInUseFailsWithAnErrorAndAdvertisesNothing)
{
    auto first = start();
    ASSERT_EQ(bonjour.count(), 1);
    QString error;
    auto second = HapServer::start(*device, bonjour, {first->port()}, &error);
    EXPECT_FALSE(second);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(bonjour.count(), 1);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleUnverifiedConnectionMakesRoom)
{
    auto server = start({0, 2});
    QTcpSocket a, b, c;
    for (QTcpSocket *s : {&a, &b}) {
        s->connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(s->waitForConnected(2000));
        EXPECT_EQ(status(*s, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
        QThread::msleep(50);
    }
    // a spoke last, so b has been quiet the longest.
    EXPECT_EQ(status(a, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    QThread::msleep(50);
    c.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(c.waitForConnected(2000));
    EXPECT_EQ(status(c, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
    EXPECT_TRUE(b.state() != QAbstractSocket::ConnectedState || b.waitForDisconnected(2000));
    EXPECT_EQ(status(a, "GET /accessories HTTP/1.1\r\n\r\n"), 470);
}

TEST_F(ServerTest, ManySilentConnectionsCannotKeepANewcomerOut)
{
    auto server = start({0, 8});
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(silent.back()->waitForConnected(2000));
    }
    QTcpSocket newcomer;
    newcomer.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(newcomer.waitForConnected(2000));
    EXPECT_EQ(status(newcomer, "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), 204);
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreAnsweredThenClosed)
{
    auto server = start();
    for (const QByteArray &first : {QByteArray("GET /accessories HTTP/1.1\r\nConnection: close\r\n\r\n"),
                                    QByteArray("GET /accessories HTTP/1.0\r\n\r\n")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(socket.waitForConnected(2000));
        // A second request in the same write is never answered.
        socket.write(first + "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(3000))
            answer += socket.readAll();
        answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 470 ")) << answer.toStdString();
        EXPECT_EQ(answer.count("HTTP/1.1"), 1) << answer.toStdString();
        EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState) << first.toStdString();
    }
}

TEST_F(ServerTest, MalformedOrOversizedRequestGets400AndIsClosed)
{
    auto server = start();
    for (const QByteArray &bad : {QByteArray("BLAH\x01 / HTTP/1.1\r\n\r\n"),
                                  QByteArray("PUT /characteristics HTTP/1.1\r\nContent-Length: 999999\r\n\r\n")}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(socket.waitForConnected(2000));
        EXPECT_EQ(status(socket, bad), 400);
        EXPECT_TRUE(socket.state() != QAbstractSocket::ConnectedState || socket.waitForDisconnected(2000));
    }
}

TEST_F(ServerTest, AControllerThatDoesNotReadIsDropped)
{
    auto server = start();
    QTcpSocket socket;
    socket.setReadBufferSize(1); // keeps the kernel's receive window small
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    const QByteArray requests = QByteArray("GET /accessories HTTP/1.1\r\n\r\n").repeated(1000);
    bool dropped = false;
    for (int i = 0; i < 400 && !dropped; ++i) { // at most 12 MB of requests
        socket.write(requests);
        socket.waitForBytesWritten(100);
        dropped = socket.state() != QAbstractSocket::ConnectedState;
    }
    EXPECT_TRUE(dropped || socket.waitForDisconnected(5000));
}

TEST_F(ServerTest, AnUnfinishedRequestIsCutOffAtItsDeadline)
{
    HapServerOptions options;
    options.requestDeadlineMs = 100;
    auto server = start(options);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("GET /accessories HTTP/1.1\r\nHost: x");
    EXPECT_TRUE(socket.waitForDisconnected(5000));
}

TEST_F(ServerTest, TxtRecordIsRenewedOnChangesAndANewNameIsTaken)
{
    auto server = start();
    const auto first = bonjour.last();
    EXPECT_EQ(first.service.port, server->port());
    EXPECT_EQ(bonjour.lastTxt("md"), "Kestrune");

    auto sensor = HapAccessory::thermometer({"S", "S1", "unknown", "unknown", "1"}, {});
    ASSERT_TRUE(device->addAccessories({sensor}));
    const QByteArray number = QByteArray::number(device->configurationNumber());
    EXPECT_TRUE(waitFor([&] { return bonjour.lastTxt("c#") == number; }));

    bonjour.rename("Kestrune (2)");
    EXPECT_EQ(device->name(), "Kestrune (2)");
    EXPECT_TRUE(waitFor([&] { return bonjour.lastTxt("md") == "Kestrune (2)"; }));
    EXPECT_EQ(device->bridgeAccessory()
                  ->service(HapServiceKind::AccessoryInformation)
                  ->characteristic(HapCharacteristicKind::Name)
                  ->value(),
              QVariant("Kestrune (2)"));

    server.reset();
    EXPECT_TRUE(bonjour.last().withdrawn);
}

TEST_F(ServerTest, ValuesSetFromTheMainThreadWhileServing)
{
    auto server = start();
    auto on = lamp->service(HapServiceKind::Lightbulb)->characteristic(HapCharacteristicKind::On);
    // Values and reachable flags change here while the server's thread
    // answers connections; sanitizers watch the shared state.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    for (int i = 0; i < 200; ++i) {
        on->setValue(i % 2 == 0);
        lamp->setReachable(i % 3 == 0);
        socket.write("GET /accessories HTTP/1.1\r\n\r\n");
    }
    int answers = 0;
    QByteArray all;
    while (answers < 200 && socket.waitForReadyRead(5000)) {
        all += socket.readAll();
        answers = int(all.count("HTTP/1.1 470"));
    }
    EXPECT_EQ(answers, 200);
    EXPECT_EQ(on->value(), QVariant(false));
}

} // namespace
