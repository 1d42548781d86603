// Serves the dashboard's JSON interface on 127.0.0.1 over a history database
// of ten sensors with a year of minute readings each, for run-web-bench to
// measure with wrk. Usage: web_bench_server DATABASE PORT

#include "YearOfReadings.h"
#include "hub/SensorStore.h"
#include "model/SensorDatabase.h"
#include "model/SensorSettingsFile.h"
#include "platform/QtScheduler.h"
#include "platform/SettingsPreferences.h"
#include "publishing/WebServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

// Builds the names Room 1 to Room 10, reuses the database file when YearOfReadings finds it
// reusable for those names and fills it otherwise. It then gives one database and one preferences
// object to both a SensorStore and a WebServer, prints "ready" only after the server starts, and
// runs the Qt event loop.
constexpr int sensorCount = 10;

// Settings are never written: save reports success and does nothing.
struct NoSettingsFile final : SensorSettingsFile
{
    bool save(const QList<SensorReading> &) override { return true; }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: web_bench_server DATABASE PORT\n");
        return 2;
    }
    const QString path = args[1];
    QStringList names;
    // The names must match those the file was filled with: s = 0 gives "Room 1", s = 9 gives "Room
    // 10".
    for (int s = 0; s < sensorCount; ++s)
        names << QStringLiteral("Room %1").arg(s + 1);
    if (!YearOfReadings::reusable(path, names)) {
        std::fprintf(stderr, "filling %s with %d sensors x one year of minute rows...\n", qPrintable(path),
                     sensorCount);
        YearOfReadings::generate(path, names);
    }
    SensorDatabase database(path);
    NoSettingsFile settingsFile;
    SettingsPreferences preferences;
    QtScheduler scheduler;
    SensorStore store(database, settingsFile, {}, preferences, scheduler);
    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = quint16(args[2].toUInt());
    WebServer server(database, store, options, preferences);
    // A failed start exits with 1 and prints nothing on stdout.
    if (!server.start())
        return 1;
    std::printf("ready\n");
    // Flushed at once, because stdout to a pipe may be fully buffered and the line would otherwise
    // wait.
    std::fflush(stdout);
    return app.exec();
}
