// The television search on a real multicast group, inside the isolated
// network namespace: televisions answer from 127.0.0.2, 127.0.0.3 and
// 127.0.0.4, one of them through node-ssdp, an independent SSDP server.

#include "roku_fake_television.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ManualScheduler.h"
#include "fakes/Waiting.h"
#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuScanner.h"

#include <QProcess>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QHostAddress group(QStringLiteral("239.255.255.250"));

QByteArray answerFrom(const QString &location)
{
    return "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nST: roku:ecp\r\n"
           "USN: uuid:roku:ecp:P0A070000007\r\nExt: \r\nServer: Roku/12.0.0 UPnP/1.0 Roku/12.0.0\r\n"
           "LOCATION: "
        + location.toUtf8() + "\r\n\r\n";
}

// A television's SSDP side: a member of the group that answers each search.
class MulticastResponder
{
public:
    bool start()
    {
        if (!m_socket.bind(QHostAddress::AnyIPv4, 1900,
                           QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            return false;
        onDatagrams(m_socket, [this](const QByteArray &datagram, const QHostAddress &from, quint16 port) {
            if (!datagram.startsWith("M-SEARCH"))
                return; // another server's announcements
            searches.append(datagram);
            for (const QString &location : locations)
                m_socket.writeDatagram(answerFrom(location), from, port);
        });
        return m_socket.joinMulticastGroup(group);
    }

    QStringList locations;
    QList<QByteArray> searches;

private:
    QUdpSocket m_socket;
};

} // namespace

class RokuScannerIsolatedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(qgetenv("KESTRUNE_ISOLATED"), "1") << "run inside the isolated namespace";
        first.serial = QStringLiteral("YN00A1111111");
        first.name = QStringLiteral("Living Room TV");
        second.serial = QStringLiteral("YN00B2222222");
        second.name = QStringLiteral("Bedroom TV");
        second.powerMode = QStringLiteral("PowerOff");
        broken.status = 500;
        ASSERT_TRUE(first.listen(QHostAddress(QStringLiteral("127.0.0.2")), 8060));
        ASSERT_TRUE(second.listen(QHostAddress(QStringLiteral("127.0.0.3")), 8060));
        ASSERT_TRUE(broken.listen(QHostAddress(QStringLiteral("127.0.0.4")), 8060));
        ASSERT_TRUE(responder.start());

        // Production group, port and control port. A search ends once the
        // answers a test expects are in; the limits only bound one that goes wrong.
        config.searchDeadline = 20000ms;
        config.requestTimeout = 20000ms;
    }

    void startScanner(int expectedAnswers)
    {
        config.maxSearchAnswers = expectedAnswers;
        scanner = std::make_unique<RokuScanner>(scheduler, config);
        scanner->onDiscovered = [this](const RokuDeviceInfo &info) { discovered.append(info); };
        scanner->onStateChanged = [this](const QString &serial, bool on) { states.append({serial, on}); };
        scanner->onAddressChanged = [this](const QString &serial, const QString &ip) {
            moves.append({serial, ip});
        };
        scanner->start();
    }

    void TearDown() override
    {
        scanner.reset();
        if (node.state() != QProcess::NotRunning) {
            node.terminate();
            if (!node.waitForFinished(3000))
                node.kill();
            node.waitForFinished(3000);
        }
    }

    // node-ssdp answering for the television at `location`.
    void startNodeResponder(const QString &location)
    {
        const QString script =
            qEnvironmentVariable("KESTRUNE_PEERS_DIR") + QStringLiteral("/ssdp/roku-responder.js");
        node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        node.start(QStringLiteral("node"), {script, location});
        ASSERT_TRUE(waitFor([this] { return node.state() == QProcess::NotRunning || node.canReadLine(); }));
        ASSERT_EQ(node.readLine().trimmed(), QByteArray("ready"));
    }

    bool settle(const std::function<bool()> &done, int timeoutMs = 20000)
    {
        return waitFor(done, timeoutMs, &scheduler);
    }

    ManualScheduler scheduler;
    CapturedDiagnostics diagnostics;
    FakeTelevision first;
    FakeTelevision second;
    FakeTelevision broken;
    MulticastResponder responder;
    QProcess node;
    RokuNetworkConfig config;
    std::unique_ptr<RokuScanner> scanner;
    QList<RokuDeviceInfo> discovered;
    QList<std::pair<QString, bool>> states;
    QList<std::pair<QString, QString>> moves;
};

TEST_F(RokuScannerIsolatedTest, FindsEveryTelevisionOnceAndDrivesIt)
{
    startNodeResponder(QStringLiteral("http://127.0.0.3:8060/"));
    responder.locations = {QStringLiteral("http://127.0.0.2:8060/"), QStringLiteral("http://127.0.0.2:8060/"),
                           QStringLiteral("http://127.0.0.4:8060/")};
    startScanner(4);
    // Answers are queried one after another, so once both of these hold every
    // answer was dealt with.
    const QString failed = QStringLiteral("[Roku] Failed to query 127.0.0.4: HTTP status 500");
    ASSERT_TRUE(settle([&] { return discovered.size() == 2 && diagnostics.contains(failed); }))
        << diagnostics.lines().join('\n').toStdString();

    EXPECT_EQ(responder.searches, QList<QByteArray>{RokuScanner::searchMessage(config)});
    EXPECT_TRUE(diagnostics.contains("[Roku] SSDP found 4 device(s)"))
        << diagnostics.lines().join('\n').toStdString();
    ASSERT_EQ(discovered.size(), 2);
    const RokuDeviceInfo living{first.name, first.serial, QStringLiteral("127.0.0.2"), true};
    const RokuDeviceInfo bedroom{second.name, second.serial, QStringLiteral("127.0.0.3"), false};
    EXPECT_TRUE(discovered.contains(living));
    EXPECT_TRUE(discovered.contains(bedroom));
    // The set that answered twice was asked twice and reported once.
    EXPECT_EQ(first.requests().count(QStringLiteral("GET /query/device-info")), 2);

    // Commands from controllers made from what was discovered.
    RokuController livingRoom(living.ip, living.serial, living.name);
    RokuController bedroomTV(bedroom.ip, bedroom.serial, bedroom.name);
    livingRoom.setPower(true);
    bedroomTV.sendRemoteKey(*rokuRemoteKeyFromHapKey(11));
    bedroomTV.volumeDown();
    ASSERT_TRUE(settle([&] { return first.keypresses().size() == 1 && second.keypresses().size() == 2; }));
    EXPECT_EQ(first.keypresses(), QStringList{"PowerOn"});
    QStringList bedroomKeys = second.keypresses();
    bedroomKeys.sort();
    EXPECT_EQ(bedroomKeys, (QStringList{"Play", "VolumeDown"}));
    EXPECT_TRUE(broken.keypresses().isEmpty());

    // The power poll asks both known sets, in serial order.
    scheduler.advance(15s);
    ASSERT_TRUE(settle([&] { return states.size() == 2; }));
    EXPECT_EQ(states, (QList<std::pair<QString, bool>>{{first.serial, true}, {second.serial, false}}));
}

TEST_F(RokuScannerIsolatedTest, KnownTelevisionAtANewAddressIsFollowed)
{
    responder.locations = {QStringLiteral("http://127.0.0.2:8060/")};
    startScanner(1);
    ASSERT_TRUE(settle([&] { return discovered.size() == 1; }));

    // The set now answers from 127.0.0.3.
    second.serial = first.serial;
    second.name = first.name;
    responder.locations = {QStringLiteral("http://127.0.0.3:8060/")};
    scheduler.advance(30s); // the next search (and a poll at the old address)
    // Both polls on the way (at 15 and 30 s) asked the old address.
    ASSERT_TRUE(settle([&] { return !moves.isEmpty() && states.size() == 2; }))
        << moves.size() << " moves, " << states.size() << " states";
    EXPECT_EQ(moves, (QList<std::pair<QString, QString>>{{first.serial, "127.0.0.3"}}));
    EXPECT_EQ(discovered.size(), 1);
    EXPECT_EQ(diagnostics.lines().filter("[Roku] Discovered: ").size(), 1);

    const qsizetype askedAtOldAddress = first.requests().size();
    const qsizetype askedAtNewAddress = second.requests().size();
    scheduler.advance(15s);
    // One set is known, so the poll is over once its state is in.
    ASSERT_TRUE(settle([&] { return states.size() == 3; })) << states.size();
    EXPECT_EQ(second.requests().size(), askedAtNewAddress + 1);
    EXPECT_EQ(first.requests().size(), askedAtOldAddress);
}

TEST_F(RokuScannerIsolatedTest, NothingAnswering)
{
    // Real time by nature: a search that hears nothing ends at its deadline. A
    // loopback answer would take milliseconds; 1.5 s leaves ample room.
    config.searchDeadline = 1500ms;
    startScanner(RokuNetworkConfig{}.maxSearchAnswers);
    ASSERT_TRUE(settle([&] {
        return diagnostics.contains("[Roku] SSDP found 0 device(s)") && !responder.searches.isEmpty();
    })) << diagnostics.lines().join('\n').toStdString();
    EXPECT_EQ(responder.searches.size(), 1);
    EXPECT_TRUE(discovered.isEmpty());
}
