// The hub's switches on a settings folder that has run out of room: a choice
// that cannot be stored is not taken, so what the switch shows is what the
// next start reads.
#include "hub/Lamp.h"
#include "hub/SensorStore.h"
#include "hub/Thermostats.h"

#include "fakes/ManualScheduler.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/SettingsPreferences.h"

#include <gtest/gtest.h>

namespace {

// The hub and the owners of its switches, over one settings file.
struct Hub
{
    Hub(Preferences &settings, Scheduler &scheduler)
        : store(history, settingsFile, {}, settings, scheduler)
        , lamp(store, settings, scheduler)
        , thermostats(store, settings, scheduler, Thermostats::Cloud{})
    {
    }
    NoHistory history;
    NoSettingsFile settingsFile;
    SensorStore store;
    Lamp lamp;
    Thermostats thermostats;
};

TEST(HubSwitchFaults, AChoiceThatCannotBeStoredIsNotTaken)
{
    using Mode = Lamp::Mode;
    struct Switch
    {
        const char *key;
        std::function<bool(Hub &, bool)> set;
        std::function<bool(const Hub &)> shown;
    };
    const Switch switches[] = {
        {"homepodEnabled", [](Hub &h, bool on) { return h.store.setHomepodEnabled(on); },
         [](const Hub &h) { return h.store.homepodEnabled(); }},
        {"mysaEnabled", [](Hub &h, bool on) { return h.thermostats.setEnabled(on); },
         [](const Hub &h) { return h.thermostats.enabled(); }},
        {"ledAutoColor", [](Hub &h, bool on) { return h.lamp.setMode(on ? Mode::automatic : Mode::off); },
         [](const Hub &h) { return h.lamp.mode() == Mode::automatic; }},
    };
    for (const Switch &choice : switches) {
        SCOPED_TRACE(choice.key);
        ScratchFileSystem config;
        ASSERT_TRUE(config.ok()) << config.error().toStdString();
        SettingsPreferences settings(config.filePath(QStringLiteral("Mirovane/Kestrune.ini")));
        ManualScheduler scheduler;
        Hub hub(settings, scheduler);
        ASSERT_TRUE(choice.set(hub, true));

        config.fill();
        EXPECT_FALSE(choice.set(hub, false));
        EXPECT_TRUE(choice.shown(hub));
        // Asking for what is stored already needs no room.
        EXPECT_TRUE(choice.set(hub, true));
        EXPECT_TRUE(choice.shown(hub));

        SettingsPreferences restarted(settings.fileName());
        Hub next(restarted, scheduler);
        EXPECT_TRUE(choice.shown(next));
    }
}

} // namespace
