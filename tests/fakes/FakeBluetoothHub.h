#pragma once

#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "hub/Lamp.h"
#include "hub/SensorStore.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"

#include <memory>

// The hub as the Bluetooth tests need it: a store whose history and settings
// file keep nothing, and the lamp that holds the LED strip's controller.
struct FakeBluetoothHub
{
    explicit FakeBluetoothHub(Scheduler &scheduler)
        : store(history, settingsFile, {}, preferences, scheduler)
        , lamp(store, preferences, scheduler)
    {
    }
    ~FakeBluetoothHub() { lamp.setStrip(nullptr); }

    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store;
    Lamp lamp;
};
