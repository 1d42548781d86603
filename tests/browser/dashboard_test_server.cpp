// The real web server over a seeded history database and a fake live list,
// for the browser tests of the dashboard page. Listens on 127.0.0.1 on a free
// port, prints "PORT <n>" and serves until its standard input closes.
//
// Seeded history, one row a minute for the last 26 hours:
//   Attic     hot and dry; Bedroom and Office (the pair view's rooms);
//   Den       rising 3 °F an hour over the last half hour;
//   <img ...> a name made of markup, which the page must only show as text.
// Live list: Den at 9 % battery, the markup name at 5 %, Attic at 80 %,
// Office without a battery. The live sensors go on along their seeded curves
// (refreshed every few seconds), so the minute the hub logs into the history
// fits the seeded rows however long a test runs.

#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "hub/SensorStore.h"
#include "model/SensorDatabase.h"
#include "model/SensorSettingsFile.h"
#include "platform/QtScheduler.h"
#include "publishing/WebServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

const QString markupName = QStringLiteral("<img src=x onerror=window.pwned=1>");

struct Seed
{
    QString name;
    double baseTemp;
    double baseHumidity;
    double riseLastHalfHour; // °F per hour over the last 30 minutes
};

const QList<Seed> seeds = {
    {QStringLiteral("Attic"), 84.0, 31.0, 0},
    {QStringLiteral("Bedroom"), 68.0, 45.0, 0},
    {QStringLiteral("Den"), 71.0, 40.0, 3.0},
    {QStringLiteral("Office"), 72.0, 38.0, 0},
    {markupName, 65.0, 55.0, 0},
};

// A sensor's curve, `m` minutes before the seeding (negative: after it).
double tempAt(const Seed &seed, double m)
{
    if (m <= 30)
        return seed.baseTemp + std::sin(30 / 90.0) + seed.riseLastHalfHour * (30 - m) / 60.0;
    return seed.baseTemp + std::sin(m / 90.0);
}

double humidityAt(const Seed &seed, double m)
{
    return seed.baseHumidity + 2 * std::sin(m / 90.0);
}

void seedHistory(SensorDatabase &database, const QDateTime &now)
{
    const int minutes = 26 * 60;
    for (const Seed &seed : seeds) {
        QList<GoveeHistoryRecord> records;
        for (int m = minutes; m >= 1; --m) {
            GoveeHistoryRecord record;
            record.timestamp = now.addSecs(-60LL * m);
            record.tempF = tempAt(seed, m);
            record.humidity = humidityAt(seed, m);
            records.append(record);
        }
        QString error;
        if (!database.importHistory(seed.name, records, &error))
            qFatal("seeding %s: %s", qPrintable(seed.name), qPrintable(error));
    }
}

struct Live
{
    QString name;
    qint64 battery;
    QUuid id = QUuid::createUuid();
};

void fillLiveList(SensorStore &store, const QList<Live> &live, const QDateTime &seededAt)
{
    const double m = -seededAt.msecsTo(QDateTime::currentDateTimeUtc()) / 60000.0;
    for (const Live &sensor : live) {
        const Seed &seed =
            *std::find_if(seeds.begin(), seeds.end(), [&](const Seed &s) { return s.name == sensor.name; });
        store.update(sensor.id, sensor.name, QString(), false, tempAt(seed, m), humidityAt(seed, m),
                     sensor.battery, -60);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    SensorDatabase database(QDir(folder.path()).filePath(QStringLiteral("sensor_history.sqlite")));
    const QDateTime seededAt = QDateTime::currentDateTimeUtc();
    seedHistory(database, seededAt);

    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    QtScheduler scheduler;
    SensorStore store(database, settingsFile, {}, preferences, scheduler);
    const QList<Live> live = {
        {QStringLiteral("Attic"), 80},
        {QStringLiteral("Den"), 9},
        {markupName, 5},
        {QStringLiteral("Office"), -1},
    };
    fillLiveList(store, live, seededAt);
    QTimer liveTimer;
    QObject::connect(&liveTimer, &QTimer::timeout, [&] { fillLiveList(store, live, seededAt); });
    liveTimer.start(5000);

    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = 0;
    WebServer server(database, store, options, preferences);
    if (!server.start())
        return 1;
    std::printf("PORT %u\n", unsigned(server.port()));
    std::fflush(stdout);

    std::thread watcher([&app] {
        std::string line;
        while (std::getline(std::cin, line)) {}
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int status = app.exec();
    server.stop();
    watcher.join();
    return status;
}
