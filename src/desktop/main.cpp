#include "desktop/shell/AppDelegate.h"
#include "platform/Bonjour.h"
#include "platform/CredentialStore.h"
#include "platform/LoginItem.h"
#include "platform/Preferences.h"
#include "platform/Scheduler.h"
#include "platform/ScreenLayout.h"

#include <QApplication>
#include <QTimer>

// The program's entry and composition root: the application object, the
// real platform objects, the one delegate (which creates the hub at once
// over them), and the launch sequence as soon as the event loop runs.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Mirovane"));
    QApplication::setQuitOnLastWindowClosed(false);

    AppEnvironment env;
    env.preferences = &Preferences::standard();
    env.loginItem = &LoginItem::standard();
    env.screens = &ScreenLayout::standard();
    env.scheduler = &Scheduler::system();
    env.credentials = &CredentialStore::standard();
    env.bonjour = &Bonjour::standard();
    AppDelegate delegate(std::move(env));
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
