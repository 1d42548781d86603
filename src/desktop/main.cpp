#include "desktop/shell/AppDelegate.h"
#include "platform/BonjourAvahi.h"
#include "platform/Diagnostics.h"
#include "platform/DisplayProbe.h"
#include "platform/LoginItemAutostart.h"
#include "platform/Paths.h"
#include "platform/QtScheduler.h"
#include "platform/ScreenLayoutQt.h"
#include "platform/SecretServiceCredentialStore.h"
#include "platform/SettingsPreferences.h"
#include "platform/SingleInstance.h"
#include "platform/TerminationSignals.h"

#include <QApplication>
#include <QTimer>

// The program's entry and composition root: the application object, the
// real platform objects, the one delegate (which creates the hub at once
// over them), and the launch sequence as soon as the event loop runs.
int main(int argc, char **argv)
{
    // The data folder, the settings and the login item all lie under the
    // home folder; without one they would be written under "/".
    if (qEnvironmentVariableIsEmpty("HOME")) {
        Diagnostics::log(LogArea::Program,
                         QStringLiteral("HOME is not set: Kestrune keeps its data and settings in "
                                        "the home folder and does not start without one"));
        return 1;
    }

    // Without a display the GUI toolkit would end the process before the hub
    // starts; the hub runs headless instead, whoever started it (a login
    // entry, ssh, a service). A platform the user chose is left alone.
    const bool headless = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !DisplayProbe::canOpenDisplay();
    if (headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        Diagnostics::log(LogArea::Program,
                         QStringLiteral("No display could be opened: running headless, without the panel "
                                        "and the tray item"));
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Mirovane"));
    QApplication::setQuitOnLastWindowClosed(false);

    // One hub over one data folder: a second start (a login item and a
    // manual start, or one under su or cron) shows the running hub's panel
    // and ends.
    SingleInstance instance(Paths::appSupportDir(), qEnvironmentVariable("XDG_RUNTIME_DIR"));
    QString detail;
    switch (instance.claim(&detail)) {
    case SingleInstance::Outcome::handedOver:
        Diagnostics::log(
            LogArea::Program,
            QStringLiteral("Already running (process %1): its panel was brought forward").arg(detail));
        return 0;
    case SingleInstance::Outcome::busy:
        Diagnostics::log(LogArea::Program,
                         QStringLiteral("Already running (process %1), but it did not answer: its "
                                        "panel was not brought forward")
                             .arg(detail));
        return 1;
    case SingleInstance::Outcome::failed:
        Diagnostics::log(
            LogArea::Program,
            QStringLiteral("Cannot tell whether Kestrune is already running (%1); starting").arg(detail));
        break;
    case SingleInstance::Outcome::first:
        if (!detail.isEmpty())
            Diagnostics::log(LogArea::Program,
                             QStringLiteral("A second start will not find this one: ") + detail);
        break;
    }
    // Installed before the hub exists, so a signal during start-up also
    // ends the program through Quit once the event loop runs.
    TerminationSignals terminationSignals;

    // The real platform: declared before the delegate, so they outlive it
    // and every thread it joins when it ends.
    SettingsPreferences preferences; // the user's settings file
    LoginItemAutostart loginItem; // the user's autostart folder, this executable
    ScreenLayoutQt screens;
    QtScheduler scheduler;
    SecretServiceCredentialStore credentials;
    BonjourAvahi bonjour;

    AppEnvironment env;
    env.preferences = &preferences;
    env.loginItem = &loginItem;
    env.screens = &screens;
    env.scheduler = &scheduler;
    env.credentials = &credentials;
    env.bonjour = &bonjour;
    env.headless = headless || QGuiApplication::platformName() == QLatin1String("offscreen");
    AppDelegate delegate(std::move(env));
    QObject::connect(&instance, &SingleInstance::showRequested, &delegate, &AppDelegate::showPanel);
    QObject::connect(
        &terminationSignals, &TerminationSignals::received, &delegate, [&delegate](const QString &name) {
            Diagnostics::log(LogArea::Program, QStringLiteral("%1 received: quitting").arg(name));
            delegate.quit();
        });
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
