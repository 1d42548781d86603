#pragma once

// The HomeKit bridge's test fixture: the real accessory device and server
// in-process, the real strip driver over a fake central, a manual main
// thread, and a controller write performed the way the server performs it.

#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBluetoothCentral.h"
#include "fakes/FakeBonjour.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/StripOnBridge.h"
#include "hap/HapAccessory.h"
#include "hap/HapCharacteristicRequests.h"
#include "hap/HapDevice.h"
#include "hap/HapSetupCode.h"
#include "hub/Lamp.h"
#include "hub/SensorStore.h"
#include "integrations/ledstrip/LEDStripController.h"
#include "integrations/roku/RokuController.h"
#include "integrations/roku_fake_television.h"
#include "model/BLECentralDelegate.h"
#include "model/JsonSensorSettingsFile.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"
#include "platform/Paths.h"
#include "platform/Uuids.h"
#include "publishing/HomeKitBridge.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using K = HapCharacteristicKind;
using S = HapServiceKind;

inline const QUuid kitchenId = *Uuids::parse(QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
inline const QUuid hallId = *Uuids::parse(QStringLiteral("00C0FFEE-0000-4000-8000-000000000001"));
inline const QUuid quietId = *Uuids::parse(QStringLiteral("ABCDEF01-0000-4000-8000-000000000002"));
inline const QUuid laterId = *Uuids::parse(QStringLiteral("5EED5EED-1234-4000-8000-000000000003"));

inline std::shared_ptr<HapCharacteristic> characteristic(const std::shared_ptr<HapAccessory> &accessory,
                                                         S service, K kind)
{
    if (!accessory)
        return nullptr;
    const auto s = accessory->service(service);
    return s ? s->characteristic(kind) : nullptr;
}

inline QVariant valueOf(const std::shared_ptr<HapAccessory> &accessory, S service, K kind)
{
    const auto c = characteristic(accessory, service, kind);
    return c ? c->value() : QVariant();
}

inline SensorReading reading(const QUuid &id, const QString &name, const QString &alias, double tempF,
                             double humidity, qint64 battery)
{
    SensorReading r;
    r.id = id;
    r.name = name;
    r.alias = alias;
    r.tempF = tempF;
    r.humidity = humidity;
    r.battery = battery;
    r.homekit = true;
    return r;
}

struct HomeKitBridgeTest : ::testing::Test
{
    QTemporaryDir data;
    QByteArray previousDataHome = qgetenv("XDG_DATA_HOME");
    MemoryCredentialStore credentials;
    FakeBonjour bonjour;
    ManualScheduler scheduler;
    CapturedDiagnostics diagnostics;

    // The strip: the real driver writing through a fake central.
    FakeBluetoothCentral *central = new FakeBluetoothCentral;
    BLECentralDelegate bleDelegate{std::unique_ptr<BluetoothCentral>(central)};

    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    // The hub and its lamp, which the bridge shows and drives once it is given it.
    SensorStore hub{history, settingsFile, {}, preferences, scheduler};
    Lamp hubLamp{hub, preferences, scheduler};

    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", previousDataHome); }

    QString hapPath() const { return Paths::appSupportDir() + QStringLiteral("/hap.json"); }

    std::shared_ptr<HomeKitBridge> start(const QList<DeviceConfig> &known, QString *error = nullptr,
                                         quint16 port = 0)
    {
        HomeKitBridgeOptions options;
        options.port = port;
        return HomeKitBridge::create(known, scheduler, credentials, bonjour, error, options);
    }

    QJsonObject pairingFile() const
    {
        QFile file(hapPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // The strip connects to the hub's lamp, which `bridge` shows and drives.
    std::shared_ptr<LEDStripController> connectStrip(HomeKitBridge &bridge)
    {
        auto strip = std::make_shared<LEDStripController>(
            FakeBluetoothCentral::makePeripheral(QStringLiteral("ELK-BLEDOM")),
            FakeBluetoothCentral::makeCharacteristic(BLECentralDelegate::kLEDWriteCharUUID,
                                                     BluetoothCharacteristic::WriteWithoutResponse),
            bleDelegate);
        bridge.setLamp(&hubLamp);
        hubLamp.setStrip(strip);
        return strip;
    }

    // The frames that reached the strip since the last call.
    QStringList frames() { return stripFrames(*central); }

    // A controller writes `value` to one characteristic: as the server does
    // it, the request code converts and stores the value and the accessory's
    // handler is then called, on a thread that is not the main thread. The
    // main thread's queue is drained afterwards. Returns the HTTP status.
    int controllerWrite(HomeKitBridge &bridge, const std::shared_ptr<HapAccessory> &accessory, S service,
                        K kind, const QJsonValue &value)
    {
        const auto c = characteristic(accessory, service, kind);
        EXPECT_TRUE(c);
        if (!c)
            return 0;
        const QJsonObject write{{"aid", accessory->aid()}, {"iid", c->iid()}, {"value", value}};
        const QByteArray body = QJsonDocument(QJsonObject{{"characteristics", QJsonArray{write}}}).toJson();
        int status = 0;
        std::thread server([&] {
            const auto outcome = HapCharacteristicRequests::write(bridge.device(), body);
            status = outcome.response.status;
            for (const auto &w : outcome.written)
                if (auto handler = w.accessory->writeHandler())
                    handler->characteristicWritten(w.characteristic, w.service, w.accessory, w.value);
        });
        server.join();
        scheduler.runPending();
        return status;
    }

    QStringList homekitLines() const
    {
        QStringList out;
        for (const QString &line : diagnostics.lines())
            if (line.startsWith(QLatin1String("[HomeKit] ")))
                out << line;
        return out;
    }
};
