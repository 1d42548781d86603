// The bridge as a real controller sees it: npm hap-controller pairs with the
// bridge's setup code over loopback, reads its accessories and writes to the
// lamp and the television; the writes arrive on the server's thread and are
// carried out on the main thread. Each controller step is a child process
// killed on a time-out.

#include "homekit_bridge_fixture.h"

#include "integrations/roku_fake_television.h"

#include <QProcess>

#include <functional>

namespace {

struct HomeKitBridgePeerTest : HomeKitBridgeTest
{
    QTemporaryDir controllerDir;

    // Runs one controller step to its end; its last output line as JSON.
    // With `progress`, `then` runs once the step has printed that line (for
    // the event steps: once the subscription is in place), meanwhile the
    // main thread's queue is served.
    QJsonValue step(HomeKitBridge &bridge, const QStringList &args, const QByteArray &progress = {},
                    const std::function<void()> &then = {})
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("node"),
                QStringList{QString::fromLocal8Bit(qgetenv("KESTRUNE_PEERS_DIR"))
                                + QStringLiteral("/hap/controller-step.js"),
                            args.first(), QString::number(bridge.port()), bridge.device().deviceId(),
                            controllerDir.filePath(QStringLiteral("controller.json"))}
                    + args.mid(1));
        QByteArray output;
        if (!progress.isEmpty()) {
            while (!output.contains(progress) && p.waitForReadyRead(30000))
                output += p.readAllStandardOutput();
            EXPECT_TRUE(output.contains(progress)) << output.toStdString();
            then();
        }
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            ADD_FAILURE() << "step timed out: " << args.join(' ').toStdString();
            return {};
        }
        output += p.readAllStandardOutput();
        const QByteArray last = output.trimmed().split('\n').last();
        const auto doc = QJsonDocument::fromJson(last);
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }

    static QString id(const std::shared_ptr<HapAccessory> &a, S service, K kind)
    {
        return QStringLiteral("%1.%2").arg(a->aid()).arg(characteristic(a, service, kind)->iid());
    }

    // Every text value of the accessory database.
    static QStringList texts(const QJsonObject &database)
    {
        QStringList out;
        for (const auto &a : database.value("accessories").toArray())
            for (const auto &s : a.toObject().value("services").toArray())
                for (const auto &c : s.toObject().value("characteristics").toArray())
                    if (c.toObject().value("value").isString())
                        out << c.toObject().value("value").toString();
        return out;
    }
};

TEST_F(HomeKitBridgePeerTest, AControllerPairsReadsAndDrivesTheLampAndTheTelevision)
{
    FakeTelevision television;
    ASSERT_TRUE(television.listen(QHostAddress::LocalHost));
    RokuNetworkConfig config;
    config.ecpPort = television.port();
    const RokuDeviceInfo info{QStringLiteral("Living Room TV"), QStringLiteral("X00000000001"),
                              QStringLiteral("127.0.0.1"), true};

    SensorStore &store = hub;
    hubLamp.setMode(Lamp::Mode::automatic);
    QString error;
    auto bridge = start({{kitchenId, QStringLiteral("Kitchen"), true}}, &error);
    ASSERT_TRUE(bridge) << error.toStdString();
    bridge->setLamp(&hubLamp);
    store.setBridge(bridge);
    connectStrip(*bridge);
    store.update(kitchenId, QStringLiteral("H5075_0001"), QString(), true, 77, 41, 55, -60);
    bridge->addTV(info, std::make_shared<RokuController>(info.ip, info.serial, info.name, config));
    const auto tv = bridge->tvAccessory(info.serial);
    ASSERT_TRUE(tv);

    ASSERT_TRUE(step(*bridge, {"pair", bridge->setupCode()}).toObject().value("paired").toBool());
    EXPECT_EQ(bonjour.lastTxt("sf"), "0");

    const QStringList names = texts(step(*bridge, {"accessories"}).toObject());
    for (const char *name : {"Kestrune", "BT-001", "LED Strip", "LED-001", "Kitchen", "1B4E28BA",
                             "Living Room TV", "Living Room TV Speaker", "Home Screen", "HDMI 2"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(name))) << name;

    const QString temperature =
        id(bridge->sensorAccessory(kitchenId), S::TemperatureSensor, K::CurrentTemperature);
    const QJsonArray read =
        step(*bridge, {"read", temperature}).toObject().value("characteristics").toArray();
    ASSERT_EQ(read.size(), 1);
    EXPECT_DOUBLE_EQ(read[0].toObject().value("value").toDouble(), 25);

    // The lamp switched off: the strip's off frame and the hub's mode off.
    EXPECT_FALSE(step(*bridge, {"write", id(bridge->lightbulb(), S::Lightbulb, K::On), "false"})
                     .toObject()
                     .contains("error"));
    QStringList sent;
    EXPECT_TRUE(waitFor([&] { return !(sent += frames()).isEmpty(); }, 5000, &scheduler));
    EXPECT_EQ(sent, QStringList{"7E 00 04 00 00 00 00 00 EF"});
    EXPECT_EQ(hubLamp.mode(), Lamp::Mode::off);

    // A remote key and the power switch of the television.
    step(*bridge, {"write", id(tv, S::Television, K::RemoteKey), "15"});
    EXPECT_TRUE(waitFor([&] { return television.keypresses().size() >= 1; }, 5000, &scheduler));
    step(*bridge, {"write", id(tv, S::Television, K::Active), "0"});
    EXPECT_TRUE(waitFor([&] { return television.keypresses().size() >= 2; }, 5000, &scheduler));
    EXPECT_EQ(television.keypresses(), (QStringList{"Info", "PowerOff"}));
    store.setBridge(nullptr);
}

// A subscribed controller hears what the program changes: the lamp switched
// off from the panel (its power command to the strip) and a new reading of
// a published sensor.
TEST_F(HomeKitBridgePeerTest, ASubscribedControllerHearsThePanelsSwitchAndNewReadings)
{
    SensorStore &store = hub;
    QString error;
    auto bridge = start({{kitchenId, QStringLiteral("Kitchen"), true}}, &error);
    ASSERT_TRUE(bridge) << error.toStdString();
    connectStrip(*bridge);
    hubLamp.setMode(Lamp::Mode::automatic);
    store.setBridge(bridge); // the strip goes on with the sun's colour
    store.update(kitchenId, QStringLiteral("H5075_0001"), QString(), true, 77, 41, 55, -60);
    ASSERT_TRUE(step(*bridge, {"pair", bridge->setupCode()}).toObject().value("paired").toBool());

    struct Case
    {
        const char *what;
        QString characteristic;
        std::function<void()> change;
        QJsonValue heard;
    };
    const QList<Case> cases{
        {"the panel switches the strip off", id(bridge->lightbulb(), S::Lightbulb, K::On),
         [&] { ASSERT_TRUE(hubLamp.cycle()); }, false},
        {"a new reading", id(bridge->sensorAccessory(kitchenId), S::TemperatureSensor, K::CurrentTemperature),
         [&] { store.update(kitchenId, QStringLiteral("H5075_0001"), QString(), true, 86, 41, 55, -60); },
         30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject event =
            step(*bridge, {"subscribe", c.characteristic}, "\"subscribed\"", c.change).toObject();
        const QJsonObject item = event.value("characteristics").toArray().at(0).toObject();
        EXPECT_EQ(QStringLiteral("%1.%2").arg(item.value("aid").toInt()).arg(item.value("iid").toInt()),
                  c.characteristic)
            << QJsonDocument(event).toJson().toStdString();
        EXPECT_EQ(item.value("value").toVariant().toDouble(), c.heard.toVariant().toDouble());
    }
    store.setBridge(nullptr);
}

} // namespace
