// The hub's switches on a settings folder that has run out of room: a choice
// that cannot be stored is not taken, so what the switch shows is what the
// next start reads.
#include "hub/SensorStore.h"

#include "fakes/ManualScheduler.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/SettingsPreferences.h"

#include <gtest/gtest.h>

namespace {

TEST(HubSwitchFaults, AChoiceThatCannotBeStoredIsNotTaken)
{
    using LEDState = SensorStore::LEDState;
    struct Switch
    {
        const char *key;
        std::function<bool(SensorStore &, bool)> set;
        std::function<bool(const SensorStore &)> shown;
    };
    const Switch switches[] = {
        {"homepodEnabled", [](SensorStore &s, bool on) { return s.setHomepodEnabled(on); },
         [](const SensorStore &s) { return s.homepodEnabled(); }},
        {"mysaEnabled", [](SensorStore &s, bool on) { return s.setMysaEnabled(on); },
         [](const SensorStore &s) { return s.mysaEnabled(); }},
        {"ledAutoColor",
         [](SensorStore &s, bool on) { return s.setLedState(on ? LEDState::automatic : LEDState::off); },
         [](const SensorStore &s) { return s.ledState() == LEDState::automatic; }},
    };
    for (const Switch &choice : switches) {
        SCOPED_TRACE(choice.key);
        ScratchFileSystem config;
        ASSERT_TRUE(config.ok()) << config.error().toStdString();
        SettingsPreferences settings(config.filePath(QStringLiteral("Mirovane/Kestrune.ini")));
        ManualScheduler scheduler;
        NoHistory history;
        NoSettingsFile settingsFile;
        SensorStore store(history, settingsFile, {}, settings, scheduler);
        ASSERT_TRUE(choice.set(store, true));

        config.fill();
        EXPECT_FALSE(choice.set(store, false));
        EXPECT_TRUE(choice.shown(store));
        // Asking for what is stored already needs no room.
        EXPECT_TRUE(choice.set(store, true));
        EXPECT_TRUE(choice.shown(store));

        SettingsPreferences restarted(settings.fileName());
        SensorStore next(history, settingsFile, {}, restarted, scheduler);
        EXPECT_TRUE(choice.shown(next));
    }
}

} // namespace
