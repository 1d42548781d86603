#include "hub/Lamp.h"

#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/RecordingSensorBridge.h"
#include "fakes/StripOnBridge.h"
#include "hub/SensorStore.h"
#include "model/SolarCalculator.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Mode = Lamp::Mode;

namespace {

struct LampTest : ::testing::Test
{
    void build()
    {
        lamp.reset();
        lamp = std::make_unique<Lamp>(store, preferences, scheduler);
    }
    QString sunColourFrame()
    {
        return colourFrame(
            SolarCalculator::currentColor(scheduler.now(), SolarCalculator::observer(preferences)));
    }

    ManualScheduler scheduler;
    MemoryPreferences preferences;
    NoHistory history;
    NoSettingsFile settingsFile;
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    StripOnBridge strip;
    std::unique_ptr<Lamp> lamp;
};

} // namespace

TEST_F(LampTest, AFreshInstallIsOffAndTheModeSignalsOnlyRealChanges)
{
    build();
    EXPECT_EQ(lamp->mode(), Mode::off);
    QSignalSpy mode(lamp.get(), &Lamp::modeChanged);
    lamp->setMode(Mode::off);
    lamp->setMode(Mode::automatic);
    lamp->setMode(Mode::automatic);
    EXPECT_EQ(mode.count(), 1);
}

TEST_F(LampTest, OnlyAutomaticModeSurvivesARestart)
{
    preferences.setValue(QStringLiteral("ledAutoColor"), true);
    build();
    EXPECT_EQ(lamp->mode(), Mode::automatic);
    lamp->setMode(Mode::on);
    EXPECT_FALSE(preferences.boolValue(QStringLiteral("ledAutoColor")));
    build();
    EXPECT_EQ(lamp->mode(), Mode::off);
}

// The strip gets the automatic colour, never white: once with the power
// command when the bridge is attached, then every 300 s the colour alone.
TEST_F(LampTest, AutomaticModeSwitchesTheStripOnOnceThenSendsOnlyTheColour)
{
    preferences.setValue(QStringLiteral("ledAutoColor"), true);
    build();
    lamp->setStrip(strip.controller);
    const QString automatic = sunColourFrame();
    ASSERT_NE(automatic, colourFrame({255, 255, 255}));
    store.setBridge(strip.bridge);
    EXPECT_EQ(strip.frames(), (QStringList{stripOnFrame, automatic}));
    EXPECT_EQ(strip.bridge->calls, QStringList{QStringLiteral("ledOn")});

    scheduler.advance(299s);
    EXPECT_EQ(strip.frames(), QStringList());
    scheduler.advance(1s);
    EXPECT_EQ(strip.frames(), QStringList{sunColourFrame()});
    EXPECT_EQ(strip.bridge->calls.size(), 2);

    lamp->setMode(Mode::on);
    scheduler.advance(600s);
    EXPECT_EQ(strip.frames(), QStringList());
    store.setBridge(nullptr);
}

TEST_F(LampTest, AutomaticModeShowsTheLampOnAtTheBridgeAndEveryColourTick)
{
    preferences.setValue(QStringLiteral("ledAutoColor"), true);
    build();
    auto bridge = std::make_shared<RecordingSensorBridge>();
    store.setBridge(bridge);
    EXPECT_EQ(bridge->calls, QStringList{QStringLiteral("ledOn")});
    scheduler.advance(299s);
    EXPECT_EQ(bridge->calls.size(), 1);
    scheduler.advance(1s);
    EXPECT_EQ(bridge->calls.size(), 2);
    lamp->setMode(Mode::on);
    scheduler.advance(600s);
    EXPECT_EQ(bridge->calls.size(), 2); // the lamp leaves a hand-set strip alone
}

// No HomeKit at all (no keyring, a full disk): the strip is the lamp's all
// the same, so the panel's steps and the colour timer reach it.
TEST_F(LampTest, WithoutABridgeTheStripFollowsTheCycleAndTheColourTimer)
{
    build();
    lamp->setStrip(strip.controller);
    QSignalSpy power(lamp.get(), &Lamp::powerChanged);

    ASSERT_TRUE(lamp->cycle());
    EXPECT_EQ(lamp->mode(), Mode::on);
    EXPECT_EQ(strip.frames(), (QStringList{stripOnFrame, colourFrame({255, 255, 255})}));
    EXPECT_EQ(lamp->power(), true);

    ASSERT_TRUE(lamp->cycle());
    EXPECT_EQ(lamp->mode(), Mode::automatic);
    EXPECT_EQ(strip.frames(), (QStringList{stripOnFrame, sunColourFrame()}));
    scheduler.advance(300s);
    EXPECT_EQ(strip.frames(), QStringList{sunColourFrame()});

    ASSERT_TRUE(lamp->cycle());
    EXPECT_EQ(lamp->mode(), Mode::off);
    EXPECT_EQ(strip.frames(), QStringList{stripOffFrame});
    EXPECT_EQ(lamp->power(), false);
    EXPECT_EQ(power.size(), 3);
}

// HomeKit's writes reach the strip only while one is connected; switching
// it off leaves the automatic mode.
TEST_F(LampTest, HomeKitSwitchingOffEndsTheAutomaticModeOnlyWithAStrip)
{
    preferences.setValue(QStringLiteral("ledAutoColor"), true);
    build();
    lamp->setPower(false);
    EXPECT_EQ(lamp->mode(), Mode::automatic);

    lamp->setStrip(strip.controller);
    lamp->setPower(false);
    EXPECT_EQ(lamp->mode(), Mode::off);
    EXPECT_FALSE(preferences.boolValue(QStringLiteral("ledAutoColor")));
    EXPECT_EQ(strip.frames(), QStringList{stripOffFrame});

    // The strip goes: its power is known no more, and nothing reaches it.
    lamp->setStrip(nullptr);
    EXPECT_EQ(lamp->power(), std::nullopt);
    lamp->setPower(true);
    EXPECT_EQ(strip.frames(), QStringList());
}
