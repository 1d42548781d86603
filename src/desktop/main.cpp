#include "desktop/AppDelegate.h"

#include <QApplication>
#include <QTimer>

// The program's entry: the application object, the one delegate (which
// creates the hub at once), and the launch sequence as soon as the event
// loop runs.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Mirovane"));
    QApplication::setQuitOnLastWindowClosed(false);

    AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
