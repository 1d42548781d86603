#pragma once

#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "hub/LEDControllerHolder.h"
#include "hub/SensorBridge.h"
#include "hub/SensorStore.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"

#include <memory>

// The hub as the Bluetooth tests need it: a store whose history and settings
// file keep nothing, and a HomeKit bridge stand-in that holds the LED
// strip's controller.
struct FakeBluetoothBridge final
    : SensorBridge
    , LEDControllerHolder
{
    void addSensor(const SensorReading &) override {}
    void updateSensor(const SensorReading &) override {}
    void removeSensor(const QUuid &) override {}
    void markUnreachable(const QUuid &) override {}
    std::shared_ptr<LEDStripController> ledController() const override { return controller; }
    void setLedController(std::shared_ptr<LEDStripController> c) override { controller = std::move(c); }

    std::shared_ptr<LEDStripController> controller;
};

struct FakeBluetoothHub
{
    explicit FakeBluetoothHub(Scheduler &scheduler)
        : store(history, settingsFile, {}, preferences, scheduler)
    {
        store.setBridge(bridge);
    }
    ~FakeBluetoothHub() { bridge->controller.reset(); }

    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store;
    std::shared_ptr<FakeBluetoothBridge> bridge = std::make_shared<FakeBluetoothBridge>();
};
