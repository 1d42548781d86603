/*
 * Exercises the settings window against in-memory fakes: the `Settings` fixture builds a sensor
 * store, thermostat source, cloud client and HomePod reader, and `make()` puts a `SettingsView`
 * over them. Each test drives the widgets by clicks and keys, then checks both the widgets and the
 * models, preferences and credential store behind them. Hub work runs on a `ManualScheduler`
 * stepped by `runPending`, while the cloud client's replies run on the real Qt event loop. So
 * sign-in tests against `FakeMysaCloud` wait with `waitFor`, and the other tests step the hub by
 * hand.
 */
#include "desktop/settings/SettingsView.h"
#include "fakes/FakeHomeData.h"
#include "fakes/FakeMysaCloud.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "fakes/Waiting.h"
#include "hub/SensorStore.h"
#include "hub/Thermostats.h"
#include "integrations/homedata/HomeDataUnavailable.h"
#include "integrations/homedata/HomePodReader.h"
#include "integrations/mysa/MysaClient.h"
#include "model/SensorHistory.h"
#include "model/SensorSettingsFile.h"
#include "platform/QtScheduler.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QString email = QStringLiteral("ann@example.com");
const QString password = QStringLiteral("correct horse");

// The one account the fake cloud knows: only this e-mail with this password signs in, so any other
// password, such as "wrong", makes the attempt fail.
QJsonObject cloudConfig()
{
    return {{"users",
             QJsonArray{QJsonObject{{"email", email},
                                    {"password", password},
                                    {"userId", "uid-ann"},
                                    {"salt", "a1b2c3d4e5f60718"}}}}};
}

// A settings view over a hub, a cloud client and a home reader of its own.
struct Settings
{
    // An empty config points the client at no fake cloud, which suits every test that never signs
    // in. Members are built in declaration order, so `credentials`, `preferences` and `eventLoop`
    // already exist when `mysa` is built from them.
    explicit Settings(MysaClient::Config config = {})
        : mysa(credentials, preferences, eventLoop, std::move(config))
    {
    }

    SettingsView &make()
    {
        // The poll callback counts each request in `polls` and calls `done` at once, so tests can
        // count the thermostat polls the view asks for.
        view = std::make_unique<SettingsView>(store, thermostats, mysa, homepod, preferences,
                                              [this](std::function<void()> done) {
                                                  ++polls;
                                                  done();
                                              });
        view->show();
        return *view;
    }

    // Checks visibility relative to the view, so it means "would be seen while the view is shown"
    // rather than depending on the window being mapped. It needs `make()` first, since `view` is
    // otherwise empty.
    bool shown(QWidget *widget) const { return widget->isVisibleTo(view.get()); }

    MemoryPreferences preferences;
    MemoryCredentialStore credentials;
    ManualScheduler scheduler;
    QtScheduler eventLoop; // the cloud client's replies and timeouts
    NoHistory history;
    NoSettingsFile settingsFile;
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    Thermostats thermostats{store, preferences, scheduler, Thermostats::Cloud{}};
    MysaClient mysa;
    // The raw pointer stays for `deliverHomes` calls while ownership passes to `homepod` in the
    // next line. It therefore stays valid only while `homepod` lives and must be declared before
    // it.
    FakeHomeData::Manager *homes = new FakeHomeData::Manager;
    HomePodReader homepod{scheduler, std::unique_ptr<HomeData::Manager>(homes)};
    int polls = 0;
    // Declared last so it is destroyed first, before the store, client and reader it refers to.
    std::unique_ptr<SettingsView> view;
};

TEST(SettingsView, HomePodSectionFollowsTheSettingAndTheReader)
{
    Settings s;
    SettingsView &view = s.make();
    EXPECT_FALSE(view.homepodToggle()->isChecked());
    EXPECT_FALSE(s.shown(view.homepodStatus()));

    view.homepodToggle()->click();
    EXPECT_TRUE(s.store.homepodEnabled());
    EXPECT_TRUE(s.shown(view.homepodStatus()));
    EXPECT_EQ(view.homepodStatus()->text(), QStringLiteral("Connecting to HomeKit…"));

    // Home delivery takes two steps to reach the label: queued Qt events first, then the hub work
    // they scheduled on the manual scheduler.
    s.homes->deliverHomes();
    QCoreApplication::processEvents();
    s.scheduler.runPending();
    EXPECT_EQ(view.homepodStatus()->text(), QStringLiteral("HomeKit connected"));

    s.store.setHomepodEnabled(false); // from elsewhere: the view follows
    EXPECT_FALSE(view.homepodToggle()->isChecked());
    EXPECT_FALSE(s.shown(view.homepodStatus()));
}

TEST(SettingsView, ThermostatBlockShowsNothingWhileTheSourceIsOff)
{
    Settings s;
    SettingsView &view = s.make();
    EXPECT_FALSE(s.shown(view.signInForm()));
    EXPECT_FALSE(s.shown(view.signedInBox()));

    view.mysaToggle()->click();
    EXPECT_TRUE(s.thermostats.enabled());
    EXPECT_TRUE(s.shown(view.signInForm()));
    EXPECT_FALSE(s.shown(view.signedInBox()));
    EXPECT_EQ(view.emailField()->placeholderText(), QStringLiteral("name@example.com"));
    EXPECT_EQ(view.passwordField()->placeholderText(), QStringLiteral("Password"));
    EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
}

TEST(SettingsView, SignInNeedsBothFields)
{
    struct Case
    {
        const char *email;
        const char *password;
        bool enabled;
    };
    // Of the four combinations, only both fields filled enables the button.
    const Case cases[] = {{"", "", false}, {"a@b.c", "", false}, {"", "pw", false}, {"a@b.c", "pw", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.email) + "/" + c.password);
        Settings s;
        s.thermostats.setEnabled(true);
        SettingsView &view = s.make();
        // The window must be active for `QTest` key clicks to reach the field.
        QApplication::setActiveWindow(&view);
        view.emailField()->setText(QString::fromUtf8(c.email));
        view.passwordField()->setText(QString::fromUtf8(c.password));
        EXPECT_EQ(view.signInButton()->isEnabled(), c.enabled);
        EXPECT_EQ(view.signInButton()->text(), QStringLiteral("Sign In"));
        if (!c.enabled) {
            // Return on an incomplete form must not start an attempt: the view stays idle and no
            // e-mail is written to the preferences.
            QTest::keyClick(view.passwordField(), Qt::Key_Return);
            EXPECT_FALSE(view.isBusy()); // Return did nothing
            EXPECT_FALSE(s.preferences.contains(QStringLiteral("mysaEmail")));
        }
    }
}

TEST(SettingsView, FailedSignInShowsTheErrorAndKeepsTheForm)
{
    FakeMysaCloud cloud(cloudConfig());
    // A port of 0 means the fake cloud could not listen, and every later wait would only time out.
    ASSERT_NE(cloud.port, 0);
    Settings s(cloud.config());
    s.thermostats.setEnabled(true);
    SettingsView &view = s.make();
    QApplication::setActiveWindow(&view);
    view.emailField()->setText(email);
    view.passwordField()->setText(QStringLiteral("wrong"));

    QTest::keyClick(view.passwordField(), Qt::Key_Return); // plain Return signs in
    EXPECT_TRUE(view.isBusy());
    EXPECT_EQ(view.signInButton()->text(), QStringLiteral("Signing In…"));
    EXPECT_FALSE(view.signInButton()->isEnabled());
    // The e-mail is saved when the attempt starts, before any reply comes back.
    EXPECT_EQ(s.preferences.stringValue(QStringLiteral("mysaEmail")), email);

    // Waits up to 20000 ms of real event-loop time for the cloud reply on the `QtScheduler`.
    ASSERT_TRUE(waitFor([&] { return !view.isBusy(); }, 20000));
    ASSERT_TRUE(view.errorMessage().has_value());
    EXPECT_TRUE(s.shown(view.errorLabel()));
    EXPECT_EQ(view.errorLabel()->text(), *view.errorMessage());
    // The error is drawn in red, RGB 255, 59, 48, through the label's palette.
    EXPECT_EQ(view.errorLabel()->palette().color(QPalette::WindowText), QColor(255, 59, 48));
    EXPECT_TRUE(s.shown(view.signInForm()));
    EXPECT_EQ(view.passwordField()->text(), QStringLiteral("wrong"));
    EXPECT_EQ(s.mysa.storedPassword(), QStringLiteral("wrong")); // stored at the attempt
    // A failed sign-in asks for no thermostat poll.
    EXPECT_EQ(s.polls, 0);

    // The next attempt removes the old error at once.
    view.passwordField()->setText(password);
    // Clearing happens on the click itself, before the reply, so both checks run while the attempt
    // is still busy.
    view.signInButton()->click();
    EXPECT_FALSE(view.errorMessage().has_value());
    EXPECT_FALSE(s.shown(view.errorLabel()));
    ASSERT_TRUE(waitFor([&] { return !view.isBusy(); }, 20000));
    EXPECT_TRUE(s.mysa.isAuthenticated());
}

TEST(SettingsView, SignInThenSignOut)
{
    FakeMysaCloud cloud(cloudConfig());
    ASSERT_NE(cloud.port, 0);
    Settings s(cloud.config());
    s.thermostats.setEnabled(true);
    SettingsView &view = s.make();
    view.emailField()->setText(email);
    view.passwordField()->setText(password);
    view.signInButton()->click();
    ASSERT_TRUE(waitFor([&] { return !view.isBusy(); }, 20000));
    EXPECT_FALSE(view.errorMessage().has_value());
    // A successful sign-in calls the poll callback exactly once.
    EXPECT_EQ(s.polls, 1); // one immediate thermostat poll
    EXPECT_TRUE(s.shown(view.signedInBox()));
    EXPECT_FALSE(s.shown(view.signInForm()));
    EXPECT_EQ(view.mysaStatus()->text(), s.mysa.statusMessage());
    EXPECT_FALSE(view.mysaStatus()->text().isEmpty());

    // A thermostat sensor is put into the store directly, so sign-out can be seen removing it.
    s.store.applyMysaDevices(
        {MysaDeviceState{MysaClient::uuidFor("abcdef123456"), "abcdef123456", "Hall", 70.0, 40.0}});
    ASSERT_EQ(s.store.sensors().size(), 1);

    view.signOutButton()->click();
    EXPECT_FALSE(s.mysa.isAuthenticated());
    EXPECT_TRUE(s.store.sensors().isEmpty()); // thermostat sensors gone at once
    EXPECT_TRUE(view.passwordField()->text().isEmpty());
    // Sign-out deletes the stored password from the credential store, not just from the field.
    EXPECT_EQ(s.credentials.read(MysaClient::credentialService(), "mysaPassword").status,
              CredentialStore::Status::NotFound);
    EXPECT_EQ(view.emailField()->text(), email); // the e-mail stays
    EXPECT_EQ(s.preferences.stringValue(QStringLiteral("mysaEmail")), email);
    EXPECT_TRUE(s.shown(view.signInForm()));
}

TEST(SettingsView, APasswordLeftInThePreferencesMovesIntoTheCredentialStore)
{
    Settings s;
    // A password left in the preferences from before is moved by `make()`: it fills the field,
    // goes into the credential store and leaves the preferences.
    s.preferences.setValue(QStringLiteral("mysaPassword"), QStringLiteral("old secret"));
    s.preferences.setValue(QStringLiteral("mysaEmail"), email);
    SettingsView &view = s.make();
    EXPECT_EQ(view.passwordField()->text(), QStringLiteral("old secret"));
    EXPECT_EQ(view.emailField()->text(), email);
    EXPECT_EQ(s.credentials.read(MysaClient::credentialService(), "mysaPassword").secret,
              QStringLiteral("old secret"));
    EXPECT_FALSE(s.preferences.contains(QStringLiteral("mysaPassword")));
}

TEST(SettingsView, CommandReturnClosesTheWindow)
{
    Settings s;
    SettingsView &view = s.make();
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view, 2000));
    // `Qt::ControlModifier` is Qt's Command key on macOS, so this sends Command+Return.
    QTest::keyClick(view.homepodToggle(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(view.isVisible());
}

} // namespace

namespace {

// Where the platform has no home data, nothing is ever "connecting".
TEST(SettingsView, HomePodSectionSaysWhenThePlatformHasNoHomeData)
{
    Settings s;
    // A second reader whose manager reports no home data. The view is built here instead of
    // through `make()`, so `s.view` stays empty and visibility is checked against `view` directly.
    HomePodReader unavailable{s.scheduler, std::make_unique<HomeData::UnavailableManager>()};
    // The poll callback only completes at once; this test counts no polls.
    SettingsView view(s.store, s.thermostats, s.mysa, unavailable, s.preferences,
                      [](std::function<void()> done) { done(); });
    view.show();
    view.homepodToggle()->click();
    ASSERT_TRUE(view.homepodStatus()->isVisibleTo(&view));
    EXPECT_EQ(view.homepodStatus()->text(),
              QStringLiteral("HomeKit home data is not available on this platform."));
}

} // namespace
