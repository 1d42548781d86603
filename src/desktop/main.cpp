#include <QApplication>

// The composition root grows here as the application shell is built; for now
// the process runs the Qt event loop that every service lives on.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrune"));
    QApplication::setOrganizationName(QStringLiteral("Mirovane"));
    QApplication::setQuitOnLastWindowClosed(false);
    return app.exec();
}
