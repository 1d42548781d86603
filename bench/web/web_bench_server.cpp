// Serves the dashboard's JSON interface on 127.0.0.1 over a history database
// of ten sensors with a year of minute readings each, for run-web-bench to
// measure with wrk. Usage: web_bench_server DATABASE PORT

#include "model/SensorDatabase.h"
#include "model/SensorSettingsFile.h"
#include "hub/SensorStore.h"
#include "publishing/WebServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int sensorCount = 10;
constexpr qint64 minutesPerYear = 365 * 24 * 60;

struct NoSettingsFile final : SensorSettingsFile
{
    void save(const QList<SensorReading> &) override {}
};

qint64 rowCount(const QString &path)
{
    sqlite3 *db = nullptr;
    qint64 rows = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM readings", -1, &count, nullptr) == SQLITE_OK
            && sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

// One row per sensor and minute over the year up to now, in time order as
// the minute log writes them. The schema comes from SensorDatabase itself.
void fill(const QString &path)
{
    QFile::remove(path);
    { SensorDatabase schema(path); }
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt *row = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO readings VALUES (?, ?, ?, ?)", -1, &row, nullptr);
    QList<QByteArray> names;
    for (int s = 0; s < sensorCount; ++s)
        names << QStringLiteral("Room %1").arg(s + 1).toUtf8();
    const qint64 end = QDateTime::currentSecsSinceEpoch();
    for (qint64 minute = minutesPerYear; minute > 0; --minute) {
        const qint64 t = end - minute * 60;
        for (int s = 0; s < sensorCount; ++s) {
            const double phase = double(t % 86400) / 86400 * 2 * M_PI + s;
            sqlite3_bind_int64(row, 1, t);
            sqlite3_bind_text(row, 2, names[s].constData(), int(names[s].size()), SQLITE_STATIC);
            sqlite3_bind_double(row, 3, 68 + s * 0.5 + 3 * std::sin(phase));
            sqlite3_bind_double(row, 4, 45 + 6 * std::cos(phase));
            sqlite3_step(row);
            sqlite3_reset(row);
        }
    }
    sqlite3_finalize(row);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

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
    if (rowCount(path) != sensorCount * minutesPerYear) {
        std::fprintf(stderr, "filling %s with %d sensors x one year of minute rows...\n",
                     qPrintable(path), sensorCount);
        fill(path);
    }
    SensorDatabase database(path);
    NoSettingsFile settingsFile;
    SensorStore store(database, settingsFile, {}, Preferences::standard(), Scheduler::system());
    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = quint16(args[2].toUInt());
    WebServer server(database, store, options);
    if (!server.start())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
