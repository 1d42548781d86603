#include "model/SensorDatabase.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/TimeZoneScope.h"
#include "fakes/Waiting.h"
#include "model/HistoryFiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

using Range = SensorDatabase::TimeRange;
using Points = QList<SensorDatabase::DataPoint>;

namespace {

class SensorDatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("Mirovane/sensor_history.sqlite"));
        db = std::make_unique<SensorDatabase>(path, [this] { return at(now.load()); });
    }

    // Every stored row, by name and time, read by a connection of its own.
    QStringList rows(const QString &where = QStringLiteral("1"),
                     const QString &order = QStringLiteral("name, timestamp")) const
    {
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *stmt = nullptr;
        const QByteArray sql = "SELECT timestamp, name, temp_f, humidity FROM readings WHERE "
            + where.toUtf8() + " ORDER BY " + order.toUtf8();
        QStringList out;
        if (sqlite3_prepare_v2(raw, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                out << QStringLiteral("%1|%2|%3|%4")
                           .arg(sqlite3_column_int64(stmt, 0))
                           .arg(QString::fromUtf8(
                               reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1))))
                           .arg(sqlite3_column_double(stmt, 2))
                           .arg(sqlite3_column_double(stmt, 3));
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return out;
    }

    void exec(const char *sql) const
    {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        char *message = nullptr;
        const int rc = sqlite3_exec(raw, sql, nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(raw);
    }

    static QList<qint64> times(const Points &points)
    {
        QList<qint64> out;
        for (const auto &p : points)
            out << p.timestamp.toSecsSinceEpoch();
        return out;
    }

    QTemporaryDir dir;
    QString path;
    std::atomic<qint64> now{kNow};
    std::unique_ptr<SensorDatabase> db;
};

TEST(SensorDatabaseRanges, LabelsRoundTripInDeclarationOrder)
{
    const QStringList labels = {QStringLiteral("1 Hour"), QStringLiteral("6 Hours"),
                                QStringLiteral("Today"),  QStringLiteral("Yesterday"),
                                QStringLiteral("1 Day"),  QStringLiteral("1 Month"),
                                QStringLiteral("1 Year")};
    const auto ranges = SensorDatabase::allTimeRanges();
    ASSERT_EQ(ranges.size(), labels.size());
    for (int i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(SensorDatabase::label(ranges[i]), labels[i]);
        EXPECT_EQ(SensorDatabase::timeRangeFromLabel(labels[i]), ranges[i]);
    }
    for (const char *unknown : {"", "1 hour", "1 Week", " Today"})
        EXPECT_FALSE(SensorDatabase::timeRangeFromLabel(QString::fromLatin1(unknown))) << unknown;
}

TEST(SensorDatabaseRanges, CalendarBoundsFollowTheLocalDayAcrossDaylightSaving)
{
    TimeZoneScope zone("America/Detroit");
    struct Case
    {
        const char *now; // local time
        const char *todayStart;
        const char *yesterdayStart;
        qint64 yesterdayHours;
    };
    const Case cases[] = {
        {"2026-03-09T10:00:00", "2026-03-09T00:00:00", "2026-03-08T00:00:00",
         23}, // spring forward on the 8th
        {"2026-11-02T07:30:00", "2026-11-02T00:00:00", "2026-11-01T00:00:00", 25}, // fall back on the 1st
        {"2026-06-15T00:00:00", "2026-06-15T00:00:00", "2026-06-14T00:00:00", 24},
        {"2026-03-08T23:59:59", "2026-03-08T00:00:00", "2026-03-07T00:00:00", 24},
    };
    for (const Case &c : cases) {
        const QDateTime now = QDateTime::fromString(QString::fromLatin1(c.now), Qt::ISODate);
        ASSERT_TRUE(now.isValid()) << c.now;
        const QDateTime todayStart = QDateTime::fromString(QString::fromLatin1(c.todayStart), Qt::ISODate);
        const QDateTime yesterdayStart =
            QDateTime::fromString(QString::fromLatin1(c.yesterdayStart), Qt::ISODate);

        const auto today = SensorDatabase::calendarBounds(Range::today, now);
        ASSERT_TRUE(today) << c.now;
        EXPECT_EQ(today->first, todayStart) << c.now;
        EXPECT_EQ(today->second, now) << c.now;

        const auto yesterday = SensorDatabase::calendarBounds(Range::yesterday, now.toUTC());
        ASSERT_TRUE(yesterday) << c.now;
        EXPECT_EQ(yesterday->first, yesterdayStart) << c.now;
        EXPECT_EQ(yesterday->second, todayStart) << c.now;
        EXPECT_EQ(yesterday->first.secsTo(yesterday->second), c.yesterdayHours * 3600) << c.now;
    }
    for (Range r : {Range::hour, Range::sixHours, Range::day, Range::month, Range::year})
        EXPECT_FALSE(SensorDatabase::calendarBounds(r, QDateTime::currentDateTime()));
}

// The shell sees every reading with its name in `readings`, as in the first
// layout; one sensor's rows are kept together in `samples`.
TEST_F(SensorDatabaseTest, OpensTheFileWithItsTablesAndTheShellReadsIt)
{
    ASSERT_TRUE(QFile::exists(path));
    db->log({reading(QStringLiteral("GVH5075_A"), QString(), 71.5, 40.25)});

    QProcess shell;
    shell.start(
        QStringLiteral("sqlite3"),
        {QStringLiteral("-readonly"), path,
         QStringLiteral("SELECT name, type, tbl_name FROM sqlite_master ORDER BY name;"
                        "SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('readings');"
                        "SELECT group_concat(name || ':' || pk, ',') FROM pragma_table_info('samples');"
                        "SELECT timestamp, name, temp_f, humidity FROM readings;"
                        "PRAGMA page_size;"
                        "PRAGMA journal_mode;")});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()),
              QStringLiteral("bucket_sums|table|bucket_sums\n"
                             "pending_renames|table|pending_renames\n"
                             "readings|view|readings\n"
                             "readings_delete|trigger|readings\n"
                             "readings_insert|trigger|readings\n"
                             "readings_update|trigger|readings\n"
                             "samples|table|samples\n"
                             "sensors|table|sensors\n"
                             "sqlite_autoindex_sensors_1|index|sensors\n"
                             "timestamp:INTEGER,name:,temp_f:REAL,humidity:REAL\n"
                             "sensor:1,timestamp:2,seq:3,temp_f:0,humidity:0\n"
                             "%1|GVH5075_A|71.5|40.25\n"
                             "512\n"
                             "wal\n")
                  .arg(kNow));
}

TEST_F(SensorDatabaseTest, ReopeningKeepsRowsAndSaysWhereItOpened)
{
    db->log({reading(QStringLiteral("A"), QString(), 70, 40)});
    db.reset();
    CapturedDiagnostics diagnostics;
    db = std::make_unique<SensorDatabase>(path, [this] { return at(now.load()); });
    EXPECT_EQ(diagnostics.lines(), QStringList{QStringLiteral("[DB] Opened at ") + path});
    EXPECT_EQ(db->fetch(QStringLiteral("A"), Range::hour, kTemp).size(), 1);
}

namespace {

// A database of the program's shape with `rows` rows, then `damage` applied
// to its bytes.
QByteArray damagedDatabase(const QString &path, const std::function<void(QByteArray &)> &damage,
                           int rows = 200)
{
    {
        SensorDatabase db(path);
        fillPages(db, rows);
    }
    return damageFile(path, damage);
}

// Waits until the check has found the damage and the file is set aside.
// Setting it aside and carrying its rows over is one operation on the
// database, so the next one waits for all of it to be over.
void settled(const SensorDatabase &db, const QString &path)
{
    EXPECT_TRUE(pollFor([&] { return QFile::exists(path + ".bad"); }));
    (void)db.version();
}

// Where the root page of `table` starts in the file's bytes, as the file's
// own schema says.
qsizetype rootPageOffset(const QByteArray &bytes, const char *table)
{
    QByteArray copy = bytes;
    copy[18] = copy[19] = 1; // read as a file with a rollback journal: memory has no log
    const auto size = sqlite3_int64(copy.size());
    auto *image = static_cast<unsigned char *>(sqlite3_malloc64(size));
    std::memcpy(image, copy.constData(), size);
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    qsizetype offset = -1;
    if (sqlite3_deserialize(db, "main", image, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY)
        == SQLITE_OK) {
        sqlite3_stmt *query = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = ?;", -1, &query, nullptr);
        sqlite3_bind_text(query, 1, table, -1, SQLITE_STATIC);
        const int pageSize = (uchar(bytes[16]) << 8) | uchar(bytes[17]);
        if (sqlite3_step(query) == SQLITE_ROW)
            offset = (sqlite3_column_int64(query, 0) - 1) * pageSize;
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    EXPECT_GT(offset, 0) << table;
    return offset;
}

} // namespace

TEST(SensorDatabaseDamaged, ADamagedFileIsKeptAsideAndANewHistoryStarts)
{
    // The schema's pages are read by the start; damage anywhere else is
    // found by the check of the whole file that follows the start. The rows
    // are carried over from whatever pages are whole, also where the schema
    // or the table's root page that leads to them is not (the rows that
    // page holds itself are lost with it: at most one page's).
    struct Case
    {
        const char *name;
        std::function<void(QByteArray &)> damage;
        QString message;
        bool foundByCheck;
        int rows;
        int carriedAtLeast;
    };
    const Case cases[] = {
        {"not a database", [](QByteArray &b) { b = QByteArray(8192, 'x'); },
         QStringLiteral("file is not a database"), false, 200, 0},
        {"damaged schema page", [](QByteArray &b) { b.replace(100, 12, QByteArray(12, '\xff')); },
         QStringLiteral("database disk image is malformed"), false, 200, 200},
        {"damaged table page",
         [](QByteArray &b) { b.replace(rootPageOffset(b, "samples"), 12, QByteArray(12, '\xff')); },
         QStringLiteral("database disk image is malformed"), true, 200, 180},
        {"random bytes in the middle", randomMiddlePage, QStringLiteral("database disk image is malformed"),
         true, 20000, 19600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
        const QByteArray damaged = damagedDatabase(path, c.damage, c.rows);

        CapturedDiagnostics diagnostics;
        SensorDatabase db(path);
        // The check runs beside every operation; none waits for it.
        settled(db, path);
        const qint64 carried = carriedRows(diagnostics.lines());
        const QStringList setAside = {
            QStringLiteral("[DB] %1 is damaged (%2); kept it as %1.bad and started a new history")
                .arg(path, c.message),
            QStringLiteral("[DB] Opened at ") + path,
            carriedLine(carried, path + ".bad"),
        };
        if (!c.foundByCheck)
            EXPECT_EQ(diagnostics.lines(),
                      QStringList{QStringLiteral("[DB] Error: ") + c.message} + setAside);
        else
            EXPECT_EQ(diagnostics.lines(), QStringList{QStringLiteral("[DB] Opened at ") + path} + setAside);
        EXPECT_GE(carried, c.carriedAtLeast);
        EXPECT_LE(carried, c.rows);
        EXPECT_EQ(db.allSensorNames(), carried > 0 ? QStringList{kLongName} : QStringList());
        diagnostics.clear();

        db.log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
        EXPECT_EQ(diagnostics.lines(), QStringList());
        EXPECT_TRUE(db.allSensorNames().contains(QStringLiteral("Attic")))
            << "the reading is in the new history";
        EXPECT_EQ(fileBytes(path + ".bad"), damaged) << "the damaged file is kept byte for byte";
    }
}

// Damage that comes while the program runs: the first statement that meets it
// sets the file aside as at the start, whatever the operation.
TEST(SensorDatabaseDamaged, DamageMetByALaterStatementIsKeptAsideToo)
{
    struct Case
    {
        const char *name;
        std::function<void(QByteArray &)> damage;
        QString message;
        std::function<void(SensorDatabase &)> operation;
    };
    const Case cases[] = {
        {"random bytes in the middle, met by a year's series", randomMiddlePage,
         QStringLiteral("database disk image is malformed"),
         [](SensorDatabase &db) { db.fetch(kLongName, Range::year, kTemp); }},
        {"random bytes in the middle, met by every name's year", randomMiddlePage,
         QStringLiteral("database disk image is malformed"),
         [](SensorDatabase &db) { db.fetchAll(Range::year, kHumidity); }},
        {"a header that is not a database's, met by the minute log",
         [](QByteArray &b) { b.replace(0, 100, QByteArray(100, 'x')); },
         QStringLiteral("file is not a database"),
         [](SensorDatabase &db) { db.log({reading(QStringLiteral("Attic"), QString(), 70, 40)}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
        SensorDatabase db(path, [] { return at(kNow); });
        fillPages(db, 20000);
        EXPECT_EQ(db.fetch(kLongName, Range::day, kTemp).size(), 1441);
        const QByteArray damaged = damageFile(path, c.damage);

        CapturedDiagnostics diagnostics;
        c.operation(db);
        const qint64 carried = carriedRows(diagnostics.lines());
        EXPECT_EQ(diagnostics.lines(),
                  QStringList(
                      {QStringLiteral("[DB] %1 is damaged (%2); kept it as %1.bad and started a new history")
                           .arg(path, c.message),
                       QStringLiteral("[DB] Opened at ") + path, carriedLine(carried, path + ".bad")}));
        EXPECT_EQ(fileBytes(path + ".bad"), damaged) << "the damaged file is kept byte for byte";

        db.log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
        EXPECT_TRUE(db.allSensorNames().contains(QStringLiteral("Attic")))
            << "the minute log goes on in the new history";
    }
}

// One zeroed page (a block lost in a power cut) costs the rows on it, not the
// history: the rest is carried into the new file, and the line says how many
// and where the damaged file is.
TEST(SensorDatabaseDamaged, AZeroedPageKeepsEveryRowThatCanStillBeRead)
{
    const int total = 8640; // six days of one sensor
    struct Case
    {
        const char *name;
        std::function<qsizetype(qsizetype pages)> page; // the page to zero, from 0
    };
    const Case cases[] = {
        {"a page in the middle", [](qsizetype pages) { return pages / 2; }},
        {"the second page", [](qsizetype) { return 1; }},
        {"a page near the end", [](qsizetype pages) { return pages - 3; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
        damagedDatabase(
            path,
            [&](QByteArray &bytes) {
                bytes.replace(c.page(bytes.size() / 4096) * 4096, 4096, QByteArray(4096, '\0'));
            },
            total);

        CapturedDiagnostics diagnostics;
        SensorDatabase db(path, [] { return at(kNow); });
        settled(db, path);
        const qint64 kept = carriedRows(diagnostics.lines());
        EXPECT_TRUE(diagnostics.contains(carriedLine(kept, path + ".bad")));
        EXPECT_GE(kept, total * 98 / 100);
        EXPECT_LE(kept, total);
        // Read back through the history, as a chart does.
        qint64 shown = 0;
        for (const auto &point : db.fetch(kLongName, Range::month, kTemp))
            shown += point.value > 0;
        EXPECT_GE(shown, 12) << "six days of half-day buckets";
        EXPECT_TRUE(QFile::exists(path + ".bad"));
    }
}

TEST(SensorDatabaseDamaged, AnEarlierDamagedCopyIsKeptToo)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    for (const QString &earlier : {path + ".bad", path + ".bad.2"}) {
        QFile file(earlier);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier.toUtf8());
    }
    const QByteArray damaged = damagedDatabase(path, [](QByteArray &b) { b = QByteArray(4096, 'x'); });
    // A journal left by the damaged file must not be played into the new one.
    QFile journal(path + "-journal");
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(QByteArray(512, 'j'));
    journal.close();

    CapturedDiagnostics diagnostics;
    SensorDatabase db(path);
    EXPECT_TRUE(diagnostics.contains(
        QStringLiteral(
            "[DB] %1 is damaged (file is not a database); kept it as %1.bad.3 and started a new history")
            .arg(path)));
    EXPECT_EQ(fileBytes(path + ".bad"), (path + ".bad").toUtf8());
    EXPECT_EQ(fileBytes(path + ".bad.2"), (path + ".bad.2").toUtf8());
    EXPECT_EQ(fileBytes(path + ".bad.3"), damaged);
    EXPECT_FALSE(QFile::exists(path + "-journal"));
    db.log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
    EXPECT_EQ(db.allSensorNames(), QStringList{QStringLiteral("Attic")});
}

TEST(SensorDatabaseUnusable, EveryOperationIsQuietAndEmpty)
{
    QTemporaryDir dir;
    struct Case
    {
        QString path;
        QString message;
    };
    const Case cases[] = {
        {QString(), QStringLiteral("[DB] Could not resolve database path")},
        // A folder where the file should be cannot be opened as a database.
        {dir.path(),
         QStringLiteral("[DB] Failed to open database: unable to open database file (%1); "
                        "history is not kept until it can be opened")
             .arg(dir.path())},
    };
    for (const Case &c : cases) {
        CapturedDiagnostics diagnostics;
        SensorDatabase db(c.path);
        EXPECT_EQ(diagnostics.lines(), QStringList{c.message});
        diagnostics.clear();

        db.log({reading(QStringLiteral("A"), QString(), 70, 40)});
        QString error;
        EXPECT_FALSE(db.importHistory(QStringLiteral("A"), {record(QDateTime::currentSecsSinceEpoch(), 70)}));
        EXPECT_FALSE(db.rename(QStringLiteral("A"), QStringLiteral("B"), &error));
        EXPECT_FALSE(db.hasHistory(QStringLiteral("A")));
        EXPECT_TRUE(db.pendingRenames().isEmpty());
        EXPECT_TRUE(db.allSensorNames().isEmpty());
        for (Range r : SensorDatabase::allTimeRanges()) {
            EXPECT_TRUE(db.fetch(QStringLiteral("A"), r, kTemp).isEmpty());
            EXPECT_TRUE(db.fetchAll(r, kTemp).isEmpty());
        }
        EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
    }
}

TEST_F(SensorDatabaseTest, LogWritesEachSensorUnderItsDisplayNameAtOneTimestamp)
{
    db->log({});
    EXPECT_TRUE(rows().isEmpty());

    db->log({reading(QStringLiteral("GVH5075_1"), QStringLiteral("Kitchen"), 70.5, 41),
             reading(QStringLiteral("GVH5075_2"), QString(), 68, 45.5),
             reading(QStringLiteral("Thermostat"), QStringLiteral("Kitchen"), 72, 39)});
    EXPECT_EQ(rows(),
              (QStringList{QStringLiteral("%1|GVH5075_2|68|45.5").arg(kNow),
                           QStringLiteral("%1|Kitchen|70.5|41").arg(kNow),
                           QStringLiteral("%1|Kitchen|72|39").arg(kNow)}));
    // Two sensors with one display name share a series.
    EXPECT_EQ(db->fetch(QStringLiteral("Kitchen"), Range::hour, kHumidity).size(), 2);
}

TEST_F(SensorDatabaseTest, WindowsIncludeTheirStartAndExcludeWhatLiesBefore)
{
    struct Case
    {
        Range range;
        qint64 lookBack;
    };
    const Case cases[] = {{Range::hour, 3600}, {Range::sixHours, 21600}, {Range::day, 86400}};
    for (const Case &c : cases) {
        const QString name = SensorDatabase::label(c.range);
        EXPECT_TRUE(db->importHistory(name,
                                      {record(kNow - c.lookBack - 1, 1), record(kNow - c.lookBack, 2),
                                       record(kNow - 10, 3), record(kNow, 4)}));
        const Points points = db->fetch(name, c.range, kTemp);
        EXPECT_EQ(times(points), (QList<qint64>{kNow - c.lookBack, kNow - 10, kNow})) << name.toStdString();
        EXPECT_EQ(points.first().value, 2) << name.toStdString();
        EXPECT_EQ(points.first().timestamp.timeSpec(), Qt::UTC);
    }
}

TEST_F(SensorDatabaseTest, TodayAndYesterdayFollowTheLocalCalendar)
{
    TimeZoneScope zone("America/Detroit");
    // 2026-03-09 10:00 EDT; yesterday began 2026-03-08 00:00 EST and lasted 23 hours.
    const qint64 startOfToday = QDateTime(QDate(2026, 3, 9), QTime(0, 0)).toSecsSinceEpoch();
    const qint64 startOfYesterday = QDateTime(QDate(2026, 3, 8), QTime(0, 0)).toSecsSinceEpoch();
    ASSERT_EQ(startOfToday - startOfYesterday, 23 * 3600);
    now = startOfToday + 10 * 3600;

    EXPECT_TRUE(db->importHistory(QStringLiteral("S"),
                                  {record(startOfYesterday - 1, 1), record(startOfYesterday, 2),
                                   record(startOfToday - 1, 3), record(startOfToday, 4), record(now - 1, 5),
                                   record(now, 6)}));

    EXPECT_EQ(times(db->fetch(QStringLiteral("S"), Range::yesterday, kTemp)),
              (QList<qint64>{startOfYesterday, startOfToday - 1}));
    // The reading of the current second is not part of today yet.
    EXPECT_EQ(times(db->fetch(QStringLiteral("S"), Range::today, kTemp)),
              (QList<qint64>{startOfToday, now - 1}));

    const auto all = db->fetchAll(Range::yesterday, kTemp);
    ASSERT_EQ(all.keys(), QStringList{QStringLiteral("S")});
    EXPECT_EQ(all.value(QStringLiteral("S")).size(), 2);
}

TEST_F(SensorDatabaseTest, LongRangesAverageWholeBucketsCountedFromTheEpoch)
{
    struct Case
    {
        Range range;
        qint64 bucket;
        qint64 lookBack;
    };
    const Case cases[] = {{Range::month, 43200, 2592000}, {Range::year, 259200, 31536000}};
    for (const Case &c : cases) {
        const QString name = SensorDatabase::label(c.range);
        const qint64 windowStart = kNow - c.lookBack;
        // Rows every 997 s from before the window up to now, with a value
        // that changes at every row so a wrong grouping changes the means.
        QList<GoveeHistoryRecord> records;
        QMap<qint64, QList<double>> expected;
        for (qint64 t = windowStart - 5 * c.bucket; t <= kNow; t += 997 * (c.bucket / 43200)) {
            const double value = double(t % 1000) / 10.0;
            records << record(t, value, 100 - value);
            if (t >= windowStart)
                expected[(t / c.bucket) * c.bucket] << value;
        }
        EXPECT_TRUE(db->importHistory(name, records));

        const Points points = db->fetch(name, c.range, kTemp);
        ASSERT_EQ(points.size(), expected.size()) << name.toStdString();
        EXPECT_LE(points.size(), c.range == Range::month ? 61 : 123);
        auto it = expected.cbegin();
        for (const auto &point : points) {
            const qint64 ts = point.timestamp.toSecsSinceEpoch();
            EXPECT_EQ(ts % c.bucket, 0) << ts;
            EXPECT_EQ(ts, it.key());
            double sum = 0;
            for (double v : it.value())
                sum += v;
            EXPECT_NEAR(point.value, sum / it.value().size(), 1e-9) << ts;
            ++it;
        }
        // The oldest bucket holds only the rows inside the window.
        EXPECT_LE(points.first().timestamp.toSecsSinceEpoch(), windowStart);
        const Points humidity = db->fetch(name, c.range, kHumidity);
        ASSERT_EQ(humidity.size(), points.size());
        EXPECT_NEAR(humidity.last().value, 100 - points.last().value, 1e-9);
    }
}

TEST_F(SensorDatabaseTest, FetchAllListsOnlyNamesWithReadingsInTheWindow)
{
    EXPECT_TRUE(db->importHistory(QStringLiteral("Old"), {record(kNow - 7200, 60)}));
    EXPECT_TRUE(db->importHistory(QStringLiteral("Attic"), {record(kNow - 7200, 80), record(kNow - 60, 81)}));
    EXPECT_TRUE(db->importHistory(QStringLiteral("basement"), {record(kNow - 30, 55, 62)}));

    const auto hour = db->fetchAll(Range::hour, kHumidity);
    EXPECT_EQ(hour.size(), 2);
    EXPECT_EQ(times(hour.value(QStringLiteral("Attic"))), QList<qint64>{kNow - 60});
    ASSERT_EQ(hour.value(QStringLiteral("basement")).size(), 1);
    EXPECT_EQ(hour.value(QStringLiteral("basement")).first().value, 62);

    EXPECT_EQ(db->fetchAll(Range::sixHours, kTemp).size(), 3);
    now = kNow + 400 * 86400;
    EXPECT_TRUE(db->fetchAll(Range::year, kTemp).isEmpty());
}

TEST_F(SensorDatabaseTest, OnlyTheTwoSeriesColumnsAreAccepted)
{
    db->log({reading(QStringLiteral("A"), QString(), 70, 40)});
    for (const char *column :
         {"battery", "timestamp", "name", "TEMP_F", "", "temp_f) FROM readings; DROP TABLE readings; --"}) {
        for (Range r : SensorDatabase::allTimeRanges()) {
            EXPECT_TRUE(db->fetch(QStringLiteral("A"), r, QString::fromLatin1(column)).isEmpty()) << column;
            EXPECT_TRUE(db->fetchAll(r, QString::fromLatin1(column)).isEmpty()) << column;
        }
    }
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(SensorDatabaseTest, NamesWithQuotesAndSqlAreOrdinaryNames)
{
    const QString quoted = QStringLiteral("Bob's Room");
    const QString hostile = QStringLiteral("x'); DROP TABLE readings; --");
    db->log({reading(QStringLiteral("GVH"), quoted, 70, 40)});
    EXPECT_TRUE(db->importHistory(hostile, {record(kNow - 5, 66)}));
    EXPECT_EQ(db->allSensorNames(), (QStringList{quoted, hostile}));
    EXPECT_EQ(db->fetch(quoted, Range::hour, kTemp).size(), 1);

    db->rename(quoted, QStringLiteral("O'Brien's"));
    EXPECT_EQ(db->fetch(QStringLiteral("O'Brien's"), Range::day, kTemp).size(), 1);
    EXPECT_TRUE(db->importHistory(QStringLiteral("O'Brien's"), {record(kNow - 61, 75)}));
    EXPECT_EQ(db->fetchAll(Range::hour, kTemp).value(QStringLiteral("O'Brien's")).size(), 2);
    EXPECT_EQ(db->fetch(hostile, Range::hour, kTemp).size(), 1);
}

TEST_F(SensorDatabaseTest, NamesAreListedOnceInByteOrder)
{
    for (const char *name : {"kitchen", "Zimmer", "Attic", "Ärmel", "kitchen", "attic"})
        db->log({reading(QString::fromUtf8(name), QString(), 70, 40)});
    EXPECT_EQ(db->allSensorNames(),
              (QStringList{QStringLiteral("Attic"), QStringLiteral("Zimmer"), QStringLiteral("attic"),
                           QStringLiteral("kitchen"), QString::fromUtf8("Ärmel")}));
}

TEST_F(SensorDatabaseTest, RenameMovesRowsAndSaysHowManyButNeverMergesTwoHistories)
{
    EXPECT_TRUE(db->importHistory(QStringLiteral("Kitchen"),
                                  {record(kNow - 3, 1), record(kNow - 2, 2), record(kNow - 1, 3)}));
    EXPECT_TRUE(db->importHistory(QStringLiteral("Pantry"), {record(kNow - 10, 9)}));
    CapturedDiagnostics diagnostics;
    QString error;

    EXPECT_TRUE(db->rename(QStringLiteral("Kitchen"), QStringLiteral("Kitchen"), &error));
    EXPECT_FALSE(db->rename(QStringLiteral("Kitchen"), QStringLiteral("Pantry"), &error));
    EXPECT_EQ(error, QStringLiteral("'Pantry' already has a history of its own"));
    EXPECT_TRUE(db->rename(QStringLiteral("Kitchen"), QStringLiteral("Larder"), &error));
    EXPECT_TRUE(db->rename(QStringLiteral("Nowhere"), QStringLiteral("Else"), &error));
    EXPECT_EQ(diagnostics.lines(),
              (QStringList{QString::fromUtf8("[DB] Renamed 'Kitchen' → 'Larder' (3 rows)"),
                           QString::fromUtf8("[DB] Renamed 'Nowhere' → 'Else' (0 rows)")}));
    EXPECT_EQ(times(db->fetch(QStringLiteral("Pantry"), Range::hour, kTemp)), QList<qint64>{kNow - 10});
    EXPECT_EQ(times(db->fetch(QStringLiteral("Larder"), Range::hour, kTemp)),
              (QList<qint64>{kNow - 3, kNow - 2, kNow - 1}));
    EXPECT_EQ(db->allSensorNames(), (QStringList{QStringLiteral("Larder"), QStringLiteral("Pantry")}));
    EXPECT_TRUE(db->hasHistory(QStringLiteral("Larder")));
    EXPECT_FALSE(db->hasHistory(QStringLiteral("Kitchen")));
    using Pending = QList<std::pair<QString, QString>>;
    EXPECT_EQ(db->pendingRenames(),
              (Pending{{QStringLiteral("Kitchen"), QStringLiteral("Larder")},
                       {QStringLiteral("Nowhere"), QStringLiteral("Else")}}))
        << "the refused rename left no record";
}

// A start after a rename whose other half may be missing finds the record,
// and either finishes the rename or undoes it whole.
TEST_F(SensorDatabaseTest, APendingRenameOutlivesARestartAndIsFinishedOrReverted)
{
    using Pending = QList<std::pair<QString, QString>>;
    EXPECT_TRUE(
        db->importHistory(QStringLiteral("GVH5075_00AA"), {record(kNow - 120, 1), record(kNow - 60, 2)}));
    EXPECT_TRUE(db->importHistory(QStringLiteral("Hall"), {record(kNow - 60, 5)}));
    QString error;
    EXPECT_TRUE(db->rename(QStringLiteral("GVH5075_00AA"), QStringLiteral("Garage"), &error));
    EXPECT_TRUE(db->rename(QStringLiteral("Hall"), QStringLiteral("Landing"), &error));
    db.reset();
    db = std::make_unique<SensorDatabase>(path, [this] { return at(now.load()); });
    EXPECT_EQ(db->pendingRenames(),
              (Pending{{QStringLiteral("GVH5075_00AA"), QStringLiteral("Garage")},
                       {QStringLiteral("Hall"), QStringLiteral("Landing")}}));

    CapturedDiagnostics diagnostics;
    EXPECT_TRUE(db->revertRename(QStringLiteral("GVH5075_00AA"), QStringLiteral("Garage"), &error));
    EXPECT_TRUE(db->finishRename(QStringLiteral("Hall"), QStringLiteral("Landing"), &error));
    EXPECT_EQ(diagnostics.lines(),
              QStringList{QString::fromUtf8("[DB] Renamed 'Garage' → 'GVH5075_00AA' (2 rows)")});
    EXPECT_TRUE(db->pendingRenames().isEmpty());
    EXPECT_EQ(db->fetch(QStringLiteral("GVH5075_00AA"), Range::hour, kTemp).size(), 2);
    EXPECT_FALSE(db->hasHistory(QStringLiteral("Garage")));
    EXPECT_EQ(db->fetch(QStringLiteral("Landing"), Range::hour, kTemp).size(), 1);
}

// Another program (a backup, the sqlite3 shell) holding the file's write
// lock for a moment costs neither a minute nor a rename.
TEST_F(SensorDatabaseTest, AnotherProgramsLockIsWaitedForAndReadersNeverBlockTheWriter)
{
    EXPECT_TRUE(db->importHistory(QStringLiteral("Den"), {record(kNow - 60, 68)}));
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    // A reader in the middle of its read: with a write-ahead log it never
    // holds a writer back.
    sqlite3_stmt *select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT name FROM readings;", -1, &select, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    CapturedDiagnostics diagnostics;
    db->log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
    sqlite3_finalize(select);

    // A writer that lets go a little later.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    now = kNow + 60;
    db->log({reading(QStringLiteral("Attic"), QString(), 71, 41)});
    QString error;
    EXPECT_TRUE(db->rename(QStringLiteral("Den"), QStringLiteral("Study"), &error)) << error.toStdString();
    release.join();
    sqlite3_close(other);

    EXPECT_EQ(diagnostics.lines(), QStringList{QString::fromUtf8("[DB] Renamed 'Den' → 'Study' (1 rows)")});
    EXPECT_EQ(db->fetch(QStringLiteral("Attic"), Range::hour, kTemp).size(), 2);
    EXPECT_EQ(db->fetch(QStringLiteral("Study"), Range::hour, kTemp).size(), 1);
}

TEST_F(SensorDatabaseTest, ImportReplacesOnlyTheMinutesTheRecordsCover)
{
    EXPECT_TRUE(db->importHistory(QStringLiteral("S"),
                                  {record(kNow - 500, 1), record(kNow - 400, 2), record(kNow - 300, 3),
                                   record(kNow - 200, 4), record(kNow - 100, 5)}));
    EXPECT_TRUE(db->importHistory(QStringLiteral("Other"), {record(kNow - 300, 7)}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(db->importHistory(QStringLiteral("S"),
                                  {record(kNow - 250, 30), record(kNow - 400, 20), record(kNow - 350, nan),
                                   record(kNow - 320, 40, inf), record(kNow - 200, 40)}));

    // Each record covers the minute from its timestamp on: the rows at -400
    // and -200 are replaced; -300 lies between the records' minutes and
    // stays, as do the rows outside them.
    EXPECT_EQ(
        rows(QStringLiteral("name = 'S'")),
        (QStringList{
            QStringLiteral("%1|S|1|50").arg(kNow - 500), QStringLiteral("%1|S|20|50").arg(kNow - 400),
            QStringLiteral("%1|S|3|50").arg(kNow - 300), QStringLiteral("%1|S|30|50").arg(kNow - 250),
            QStringLiteral("%1|S|40|50").arg(kNow - 200), QStringLiteral("%1|S|5|50").arg(kNow - 100)}));
    EXPECT_EQ(rows(QStringLiteral("name = 'Other'")).size(), 1);

    // Nothing storable means nothing replaced.
    EXPECT_TRUE(db->importHistory(QStringLiteral("S"), {}));
    EXPECT_TRUE(db->importHistory(QStringLiteral("S"), {record(kNow - 300, nan)}));
    EXPECT_EQ(rows(QStringLiteral("name = 'S'")).size(), 6);
}

// Where the sensor kept nothing (a battery change, a reset), the download has
// a hole, and the hub's own minute rows there are all the history there is.
TEST_F(SensorDatabaseTest, ADownloadWithAHoleKeepsTheHubsOwnRowsInTheHole)
{
    const QString name = QStringLiteral("Porch");
    const qint64 start = kNow - 600 * 60;
    // The hub logged every minute for 600 minutes, 17 s into each.
    for (int minute = 0; minute < 600; ++minute) {
        now = start + minute * 60 + 17;
        db->log({reading(name, QString(), 70, 40)});
    }
    now = kNow;
    // The sensor's history has nothing for minutes 200 to 399.
    QList<GoveeHistoryRecord> records;
    for (int minute = 0; minute < 600; ++minute) {
        if (minute < 200 || minute >= 400)
            records << record(start + minute * 60, 60, 30);
    }
    const QString hole =
        QStringLiteral("timestamp >= %1 AND timestamp < %2").arg(start + 200 * 60).arg(start + 400 * 60);
    for (int download = 1; download <= 2; ++download) {
        SCOPED_TRACE(download);
        EXPECT_TRUE(db->importHistory(name, records));
        EXPECT_EQ(rows(QStringLiteral("name = 'Porch' AND temp_f = 70 AND ") + hole).size(), 200)
            << "the hub's rows in the hole stay";
        EXPECT_EQ(rows(QStringLiteral("name = 'Porch' AND temp_f = 70")).size(), 200)
            << "the hub's rows in the downloaded minutes are replaced";
        EXPECT_EQ(rows(QStringLiteral("name = 'Porch' AND temp_f = 60")).size(), 400);
        EXPECT_TRUE(rows(QStringLiteral("name = 'Porch' AND temp_f = 60 AND ") + hole).isEmpty());
    }
}

TEST_F(SensorDatabaseTest, AFailingImportRollsBackWhole)
{
    EXPECT_TRUE(db->importHistory(QStringLiteral("S"),
                                  {record(kNow - 300, 1), record(kNow - 200, 2), record(kNow - 100, 3)}));
    const QStringList before = rows();
    exec("CREATE TRIGGER refuse BEFORE INSERT ON samples WHEN NEW.temp_f = 999 "
         "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

    CapturedDiagnostics diagnostics;
    QString error;
    EXPECT_FALSE(db->importHistory(QStringLiteral("S"),
                                   {record(kNow - 300, 10), record(kNow - 250, 999), record(kNow - 100, 30)},
                                   &error));
    EXPECT_EQ(error, QStringLiteral("refused by test"));
    EXPECT_EQ(diagnostics.lines(), QStringList{QStringLiteral("[DB] Error: refused by test")});
    EXPECT_EQ(rows(), before);

    // The connection is usable again afterwards: no transaction was left open.
    exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(db->importHistory(QStringLiteral("S"), {record(kNow - 400, 20)}));
    EXPECT_EQ(rows(QStringLiteral("name = 'S'")).size(), 4);
    EXPECT_EQ(diagnostics.lines().size(), 1);
}

TEST_F(SensorDatabaseTest, ReadersNeverSeeAHalfDoneImportWhileOthersWrite)
{
    const QString name = QStringLiteral("Shared");
    QList<GoveeHistoryRecord> small;
    QList<GoveeHistoryRecord> large;
    for (int i = 0; i < 100; ++i)
        small << record(kNow - 3000 + i * 20, 1);
    // Both cover the same span, so each import replaces the other whole.
    for (int i = 0; i < 199; ++i)
        large << record(kNow - 3000 + i * 10, 2);
    EXPECT_TRUE(db->importHistory(name, small));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!done.load()) {
            const auto all = db->fetchAll(Range::hour, kTemp);
            const Points points = all.value(name);
            const bool allSmall = points.size() == 100
                && std::all_of(points.begin(), points.end(), [](auto &p) { return p.value == 1; });
            const bool allLarge = points.size() == 199
                && std::all_of(points.begin(), points.end(), [](auto &p) { return p.value == 2; });
            if (!allSmall && !allLarge)
                ++torn;
            db->allSensorNames();
            db->fetch(name, Range::month, kHumidity);
            ++reads;
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    for (int round = 0; round < 40; ++round) {
        EXPECT_TRUE(db->importHistory(name, round % 2 ? small : large));
        db->log({reading(QStringLiteral("Live %1").arg(round % 3), QString(), 70, 40)});
    }
    while (reads.load() < 20)
        std::this_thread::yield();
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(rows(QStringLiteral("name LIKE 'Live %'")).size(), 40);
}

} // namespace

namespace {

// The two columns' series as fetch and fetchAll give them, one column at a
// time.
SensorDatabase::SeriesPair eachColumn(const SensorDatabase &db, Range range,
                                      const std::optional<QString> &name = std::nullopt)
{
    SensorDatabase::SeriesPair pair;
    if (name) {
        pair.temperature.insert(*name, db.fetch(*name, range, kTemp));
        pair.humidity.insert(*name, db.fetch(*name, range, kHumidity));
    } else {
        pair.temperature = db.fetchAll(range, kTemp);
        pair.humidity = db.fetchAll(range, kHumidity);
    }
    return pair;
}

// Equal keys in equal iteration order, and equal points down to the bits of
// each value (a mean summed in another order differs only there).
void expectSameSeries(const QHash<QString, Points> &actual, const QHash<QString, Points> &expected,
                      const std::string &what)
{
    ASSERT_EQ(actual.keys(), expected.keys()) << what;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const Points &got = actual[it.key()];
        ASSERT_EQ(got.size(), it.value().size()) << what << " " << it.key().toStdString();
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].timestamp, it.value()[i].timestamp)
                << what << " " << it.key().toStdString() << " " << i;
            EXPECT_EQ(std::memcmp(&got[i].value, &it.value()[i].value, sizeof(double)), 0)
                << what << " " << it.key().toStdString() << " " << i << ": " << got[i].value << " vs "
                << it.value()[i].value;
        }
    }
}

void expectBothColumnsAsEachAlone(const SensorDatabase &db, const QStringList &names, bool rowsInEveryRange)
{
    for (Range range : SensorDatabase::allTimeRanges()) {
        const std::string what = SensorDatabase::label(range).toStdString();
        const auto both = db.fetchBoth(range);
        const auto alone = eachColumn(db, range);
        if (rowsInEveryRange) {
            EXPECT_FALSE(alone.temperature.isEmpty()) << what;
        }
        expectSameSeries(both.temperature, alone.temperature, what + " temperature");
        expectSameSeries(both.humidity, alone.humidity, what + " humidity");
        for (const QString &name : names) {
            const auto one = db.fetchBoth(range, name);
            const auto oneAlone = eachColumn(db, range, name);
            expectSameSeries(one.temperature, oneAlone.temperature, what + " one temperature");
            expectSameSeries(one.humidity, oneAlone.humidity, what + " one humidity");
        }
    }
}

} // namespace

// The combined read of both columns must give exactly what the per-column
// queries give, for rows in log order, rows imported later for earlier times,
// equal timestamps, values whose sum depends on its order, and the odd values
// a hand-edited file can hold.
TEST_F(SensorDatabaseTest, BothColumnsAtOnceEqualEachColumnAlone)
{
    // Every two hours for 400 days up to now; the values cycle through ones
    // whose floating-point sum depends on the order of adding.
    const QByteArray rows = QByteArray(
        "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 4800)\n"
        "INSERT INTO readings (timestamp, name, temp_f, humidity)\n"
        "SELECT %NOW% - 7200 * (4800 - x), %NAME%,\n"
        "  CASE x % 6 WHEN 0 THEN 1e16 WHEN 1 THEN 1.0 WHEN 2 THEN -1e16 WHEN 3 THEN 0.1"
        "    WHEN 4 THEN x * 0.37 ELSE -3.3 END,\n"
        "  CASE x % 5 WHEN 0 THEN 0.7 WHEN 1 THEN 1e17 WHEN 2 THEN 2.5 WHEN 3 THEN -1e17 ELSE x * 0.01 END\n"
        "FROM n %ORDER%;");
    const auto insert = [&](const char *name, const char *order) {
        QByteArray sql = rows;
        sql.replace("%NOW%", QByteArray::number(kNow)).replace("%NAME%", name).replace("%ORDER%", order);
        exec(sql.constData());
    };
    insert("'Attic'", "ORDER BY x");
    insert("'Kitchen'", "ORDER BY x");
    // Imported later for earlier times: row order is not time order.
    insert("'Cellar'", "ORDER BY x DESC");
    // Not valid UTF-8, and the text it decodes to: different rows.
    insert("CAST(X'41FF' AS TEXT)", "ORDER BY x");
    insert("'A' || char(65533)", "ORDER BY (x * 7) % 4801");
    // The same bytes as a blob are not the text name.
    insert("X'4174746963'", "ORDER BY x");
    exec(
        "INSERT INTO readings VALUES (1797240000, 'Kitchen', 71.5, 40), (1797240000, 'Kitchen', 68.25, 44),"
        " (1797240000, 'Kitchen', 1e16, 1), (1796000000, 'Kitchen', 72, 41);"
        // Equal timestamps in time order.
        "INSERT INTO readings VALUES (1797230000, 'Hall', 1e16, 1), (1797230000, 'Hall', 1.5, 1e17),"
        " (1797230000, 'Hall', -1e16, 2), (1797230060, 'Hall', 0.1, -1e17), (1797230060, 'Hall', 3, 3);"
        // Infinities (a NaN mean), numeric text and plain text values.
        "INSERT INTO readings VALUES (1797200000, 'Porch', 9e999, 50), (1797200100, 'Porch', -9e999, '12.5'),"
        " (1797200200, 'Porch', 'warm', '7'), (1797200300, 'Porch', 70, 'x');"
        // Timestamps that are not integers.
        "INSERT INTO readings VALUES (1797200000.5, 'Odd', 70, 40), ('late', 'Odd', 71, 41),"
        " (1797200000, 'Odd', 72, 42);");
    now = kNow + 17; // the window edges fall between rows
    const QStringList names = {QStringLiteral("Attic"),   QStringLiteral("Cellar"), QStringLiteral("Kitchen"),
                               QStringLiteral("Hall"),    QStringLiteral("Porch"),  QStringLiteral("Odd"),
                               QStringLiteral("A\uFFFD"), QStringLiteral("Nobody")};
    expectBothColumnsAsEachAlone(*db, names, true);
    // A sensor whose clock ran decades ahead: one sensor's kept sums are then
    // found another way.
    ASSERT_TRUE(db->importHistory(QStringLiteral("Clock"), {record(3000000000, 70), record(kNow - 60, 71)}));
    expectBothColumnsAsEachAlone(*db, names + QStringList{QStringLiteral("Clock")}, true);
}

// A file whose table was made without the constraints: NULL values are left
// out of a mean, and a bucket of NULLs reads as 0.
TEST(SensorDatabaseLooseFile, BothColumnsAtOnceEqualEachColumnAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("loose.sqlite"));
    sqlite3 *raw = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &raw);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE readings (timestamp, name, temp_f, humidity);"
                           "INSERT INTO readings VALUES (1797240000, 'Attic', NULL, 40),"
                           " (1797240010, 'Attic', 70.25, NULL), (1797240020, 'Attic', 1e16, 41),"
                           " (1797240030, 'Attic', -1e16, 43), (1797240040, 'Attic', 0.3, 47),"
                           " (1797000000, 'Attic', NULL, NULL), (1797240000, NULL, 1, 1),"
                           " (NULL, 'Den', 2, 2), (1797240000, 12, 3, 3), (1797100000, 'Den', 5, 6);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    SensorDatabase db(path, [] { return at(kNow); });
    expectBothColumnsAsEachAlone(db, {QStringLiteral("Attic"), QStringLiteral("12"), QStringLiteral("Den")},
                                 false);
}

TEST_F(SensorDatabaseTest, VersionChangesWithEveryWriteAndOnlyThen)
{
    db->log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
    const SensorDatabase::Version start = db->version();
    EXPECT_EQ(start.second, kNow);

    // Reads leave it; a read reports the version it saw.
    for (Range range : SensorDatabase::allTimeRanges()) {
        db->fetch(QStringLiteral("Attic"), range, kTemp);
        db->fetchAll(range, kHumidity);
        SensorDatabase::Version readAt;
        db->fetchBoth(range, std::nullopt, &readAt);
        EXPECT_EQ(readAt, start);
        db->fetchBoth(range, QStringLiteral("Attic"), &readAt);
        EXPECT_EQ(readAt, start);
    }
    db->allSensorNames();
    EXPECT_EQ(db->version(), start);

    // The second follows the clock, truncated as stored timestamps are.
    now = kNow + 1;
    EXPECT_EQ(db->version(), (SensorDatabase::Version{kNow + 1, start.generation}));
    now = kNow;

    struct Case
    {
        const char *what;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"log", [&] { db->log({reading(QStringLiteral("Attic"), QString(), 71, 41)}); }},
        {"import", [&] { EXPECT_TRUE(db->importHistory(QStringLiteral("Den"), {record(kNow - 60, 68)})); }},
        {"rename", [&] { db->rename(QStringLiteral("Den"), QStringLiteral("Study")); }},
        {"another connection's commit",
         [&] { exec("INSERT INTO readings VALUES (1797240000, 'Cellar', 60, 60);"); }},
        {"another connection's delete", [&] { exec("DELETE FROM readings WHERE name = 'Cellar';"); }},
    };
    SensorDatabase::Version before = db->version();
    for (const Case &c : cases) {
        c.write();
        const SensorDatabase::Version after = db->version();
        EXPECT_NE(after.generation, before.generation) << c.what;
        EXPECT_EQ(after.second, kNow) << c.what;
        EXPECT_EQ(db->version(), after) << c.what;
        before = after;
    }
}

// Bucket sums are kept as rows arrive; every kind of write, and the window
// moving on, must still give exactly what the per-column queries give.
TEST_F(SensorDatabaseTest, YearReadsAfterWritesEqualEachColumnAlone)
{
    exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 4800)\n"
         "INSERT INTO readings (timestamp, name, temp_f, humidity)\n"
         "SELECT 1797240615 - 7200 * (4800 - x), CASE x % 2 WHEN 0 THEN 'Attic' ELSE 'Kitchen' END,\n"
         "  CASE x % 4 WHEN 0 THEN 1e16 WHEN 1 THEN 0.1 WHEN 2 THEN -1e16 ELSE x * 0.37 END, x * 0.01\n"
         "FROM n ORDER BY x;");
    now = kNow + 17;
    const auto expectYear = [&](const char *after) {
        for (Range range : {Range::month, Range::year}) {
            const auto both = db->fetchBoth(range);
            const auto alone = eachColumn(*db, range);
            EXPECT_FALSE(alone.temperature.isEmpty()) << after;
            expectSameSeries(both.temperature, alone.temperature, std::string(after) + " temperature");
            expectSameSeries(both.humidity, alone.humidity, std::string(after) + " humidity");
            for (const QString &name : alone.temperature.keys()) {
                const auto one = db->fetchBoth(range, name);
                expectSameSeries(one.temperature, {{name, alone.temperature.value(name)}},
                                 std::string(after) + " one temperature");
            }
        }
    };
    expectYear("first read");
    const auto logAt = [&](qint64 seconds, const char *name, double value) {
        const qint64 was = now.load();
        now = seconds;
        db->log({reading(QString::fromUtf8(name), QString(), value, value)});
        now = was;
    };
    struct Step
    {
        const char *what;
        std::function<void()> write;
    };
    const Step steps[] = {
        {"log now", [&] { logAt(now.load(), "Attic", 1e16); }},
        {"log the same second again", [&] { logAt(now.load(), "Attic", 0.1); }},
        {"log a value that is not a number",
         [&] { logAt(now.load() + 1, "Attic", std::numeric_limits<double>::quiet_NaN()); }},
        {"log into an old bucket", [&] { logAt(kNow - 200 * 86400, "Attic", -1e16); }},
        {"log a new name", [&] { logAt(now.load(), "Den", 3); }},
        {"import into the middle",
         [&] {
             EXPECT_TRUE(db->importHistory(QStringLiteral("Kitchen"),
                                           {record(kNow - 100 * 86400, 1e16), record(kNow - 99 * 86400, 7)}));
         }},
        {"rows back in time",
         [&] {
             EXPECT_TRUE(db->importHistory(QStringLiteral("Attic"), {record(kNow - 300 * 86400 + 5, 0.3)}));
         }},
        {"another connection",
         [&] { exec("INSERT INTO readings VALUES (1793000000, 'Attic', 1e17, 1e17);"); }},
        {"another connection's change",
         [&] { exec("UPDATE readings SET temp_f = 0.3 WHERE timestamp = 1793000000;"); }},
        {"another connection's delete", [&] { exec("DELETE FROM readings WHERE timestamp = 1793000000;"); }},
        {"rename", [&] { db->rename(QStringLiteral("Attic"), QStringLiteral("Loft")); }},
        {"rename back",
         [&] {
             QString error;
             EXPECT_TRUE(db->revertRename(QStringLiteral("Attic"), QStringLiteral("Loft"), &error))
                 << error.toStdString();
         }},
        {"window start crosses a bucket", [&] { now = now.load() + 259200 + 1; }},
        {"next second", [&] { now = now.load() + 1; }},
    };
    for (const Step &step : steps) {
        step.write();
        expectYear(step.what);
    }
}

namespace {

// Rows written by another program through the view, in any order, equal
// timestamps and rows back in time among them, give the year the per-column
// queries give, also when this object has kept sums of those buckets.
TEST_F(SensorDatabaseTest, AnotherProgramsRowsGiveTheSameYear)
{
    const qint64 day = 86400;
    const qint64 base = kNow - 40 * day;
    QByteArray sql = "INSERT INTO readings VALUES ";
    const char *values[] = {"1e16", "1.0", "-1e16", "0.1", "-3.3", "1e17", "2.5", "-1e17"};
    int row = 0;
    const auto add = [&](qint64 timestamp, const char *name) {
        if (row)
            sql += ", ";
        sql += "(" + QByteArray::number(timestamp) + ", '" + name + "', " + values[row % 8] + ", "
            + values[(row * 3 + 1) % 8] + ")";
        ++row;
    };
    for (int i = 0; i < 14; ++i) {
        // Several rows a bucket, each bucket's sum depending on its order.
        add(base + i * day, "Attic");
        // Runs of three rows at one timestamp.
        add(base + (i / 3) * 2 * day, "Kitchen");
        // In order, then back in time once after the seventh row.
        add(base + (i < 7 ? i : i - 5) * day, "Cellar");
        if (i % 4 == 0)
            add(base + i * day, "Gone");
        // A name with no row in the window is not read.
        if (i == 7)
            add(kNow - 390 * day, "Old");
    }
    // Back in time only by a cut's width: the row after the last.
    add(base + 20 * day, "Hall");
    add(base + 30 * day, "Hall");
    add(base + 29 * day, "Hall");
    // Rows before the window.
    add(kNow - 400 * day, "Attic");
    add(kNow - 380 * day, "Kitchen");
    exec(sql.constData());
    exec("DELETE FROM readings WHERE name = 'Gone';");

    const auto expectSameYear = [&](SensorDatabase &database, const std::string &what) {
        const auto both = database.fetchBoth(Range::year);
        const auto alone = eachColumn(database, Range::year);
        ASSERT_EQ(alone.temperature.size(), 4) << what;
        expectSameSeries(both.temperature, alone.temperature, what + " temperature");
        expectSameSeries(both.humidity, alone.humidity, what + " humidity");
    };
    for (int round = 0; round < 3; ++round) {
        const std::string what = "round " + std::to_string(round);
        expectSameYear(*db, what);
        exec("INSERT INTO readings VALUES (1797240600, 'Attic', 5, 5);");
        expectSameYear(*db, what + " after a row");
        exec("DELETE FROM readings WHERE timestamp = 1797240600;");
        db->log({reading(QStringLiteral("Attic"), QString(), 1e16 * (round % 2 ? 1 : -1), 0.1)});
    }
}

// A database in memory, and a file another program switched to a write-ahead
// log first, keep their sums as a file does.
TEST(SensorDatabaseKeptSums, YearEqualsEachColumnAlone)
{
    struct Case
    {
        const char *what;
        QString file;
        const char *setup;
    };
    QTemporaryDir dir;
    const Case cases[] = {
        {"in memory", QStringLiteral(":memory:"), ""},
        {"write-ahead log", dir.filePath(QStringLiteral("wal.sqlite")), "PRAGMA journal_mode=WAL;"},
    };
    for (const Case &c : cases) {
        qint64 now = kNow - 200 * 86400;
        SensorDatabase db(c.file, [&now] { return at(now); });
        if (*c.setup) {
            sqlite3 *raw = nullptr;
            sqlite3_open(QFile::encodeName(c.file).constData(), &raw);
            ASSERT_EQ(sqlite3_exec(raw, c.setup, nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
            sqlite3_close(raw);
        }
        const double values[] = {1e16, 1, -1e16, 0.1};
        for (int i = 0; i < 60; ++i, now += 3 * 3600)
            db.log({reading(QStringLiteral("Attic"), QString(), values[i % 4], values[(i + 1) % 4]),
                    reading(QStringLiteral("Den"), QString(), values[(i + 2) % 4], i)});
        const auto both = db.fetchBoth(Range::year);
        const auto alone = eachColumn(db, Range::year);
        ASSERT_EQ(alone.temperature.size(), 2) << c.what;
        expectSameSeries(both.temperature, alone.temperature, std::string(c.what) + " temperature");
        expectSameSeries(both.humidity, alone.humidity, std::string(c.what) + " humidity");
    }
}

// Another program changing rows while the kept sums and the rows are read:
// each read sees the rows before or after its commit, never part of each.
TEST_F(SensorDatabaseTest, AReadNeverMixesTwoCommitsOfAnotherConnection)
{
    // One bucket of 'Shared' with a kept sum, behind many rows of another name.
    exec("INSERT INTO readings VALUES (1797240000, 'Shared', 1, 1);"
         "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)\n"
         "INSERT INTO readings SELECT 1797240000 - x, 'Filler', 1, 1 FROM n;"
         "INSERT INTO readings VALUES (1797240001, 'Shared', 1, 1);");

    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        sqlite3_exec(raw, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        // Without a busy wait: a writer waiting for readers to finish would
        // keep every new read out meanwhile. The pause only leaves the readers
        // room between commits; nothing is asserted on its length.
        for (int round = 0; !done.load(); ++round) {
            const QByteArray sql = "UPDATE readings SET temp_f = " + QByteArray::number(round % 2 + 1)
                + " WHERE name = 'Shared';";
            if (sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
                ++commits;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        sqlite3_close(raw);
    });
    int mixed = 0;
    int seen = 0;
    // At least 400 reads, and on until the writer has committed a few times
    // meanwhile, however busy the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const int commitsBefore = commits.load();
    for (int read = 0;
         read < 400 || (commits.load() - commitsBefore < 10 && std::chrono::steady_clock::now() < deadline);
         ++read) {
        // A read that finds the file busy can be empty; a torn one gives the
        // mean of both commits.
        const Points shared = db->fetchBoth(Range::year).temperature.value(QStringLiteral("Shared"));
        if (shared.isEmpty())
            continue;
        ++seen;
        if (shared.size() != 1 || (shared[0].value != 1 && shared[0].value != 2))
            ++mixed;
    }
    const int commitsDuring = commits.load() - commitsBefore;
    done = true;
    writer.join();
    EXPECT_EQ(mixed, 0) << seen;
    EXPECT_GT(seen, 0);
    EXPECT_GE(commitsDuring, 10) << "the reads overlapped the writer's commits";
}

} // namespace

namespace {

// The series of `name` as the first layout's own statement gave it, on the
// first layout's file.
Points firstLayoutSeries(sqlite3 *raw, const QString &name, Range range, const QString &column, qint64 now)
{
    constexpr qint64 lookBack[] = {3600, 21600, 86400, 86400, 86400, 2592000, 31536000};
    const QByteArray col = column.toLatin1();
    qint64 start = now - lookBack[int(range)];
    std::optional<qint64> end;
    if (const auto bounds = SensorDatabase::calendarBounds(range, at(now))) {
        start = bounds->first.toSecsSinceEpoch();
        end = bounds->second.toSecsSinceEpoch();
    }
    QByteArray sql;
    if (range == Range::month || range == Range::year) {
        const QByteArray bucket = range == Range::month ? "43200" : "259200";
        sql = "SELECT (timestamp / " + bucket + ") * " + bucket + " AS ts_bucket, AVG(" + col
            + ")\nFROM readings WHERE name = ? AND timestamp >= ?\nGROUP BY ts_bucket ORDER BY ts_bucket ASC;";
    } else if (end) {
        sql = "SELECT timestamp, " + col
            + " FROM readings WHERE name = ? AND timestamp >= ? AND timestamp < ? ORDER BY timestamp ASC;";
    } else {
        sql = "SELECT timestamp, " + col
            + " FROM readings WHERE name = ? AND timestamp >= ? ORDER BY timestamp ASC;";
    }
    Points points;
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql.constData(), -1, &stmt, nullptr), SQLITE_OK);
    const QByteArray utf8 = name.toUtf8();
    sqlite3_bind_text(stmt, 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, start);
    if (end)
        sqlite3_bind_int64(stmt, 3, *end);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        points.append({at(sqlite3_column_int64(stmt, 0)), sqlite3_column_double(stmt, 1)});
    sqlite3_finalize(stmt);
    return points;
}

} // namespace

// A generated year in the first layout: every range's series, read with the
// first layout's own statements before the file is migrated, comes back
// after it, point for point and bit for bit, through every read.
TEST(SensorDatabaseMigration, EveryRangeGivesWhatTheFirstLayoutGave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    const qint64 now = kNow + 17;
    const QStringList names = {QStringLiteral("Attic"), QStringLiteral("Cellar"), QStringLiteral("Kitchen"),
                               QStringLiteral("O'Brien's")};
    std::map<std::tuple<QString, int, QString>, Points> before;
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &raw), SQLITE_OK);
        // Every 20 minutes for 370 days, values whose sums depend on their
        // order; one name written back in time, one with runs of equal
        // timestamps, and a pending rename.
        const QByteArray rows =
            "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 26640)\n"
            "INSERT INTO readings (timestamp, name, temp_f, humidity)\n"
            "SELECT %NOW% - 1200 * (26640 - x) %SHIFT%, %NAME%,\n"
            "  CASE x % 6 WHEN 0 THEN 1e16 WHEN 1 THEN 1.0 WHEN 2 THEN -1e16 WHEN 3 THEN 0.1"
            "    WHEN 4 THEN x * 0.37 ELSE -3.3 END,\n"
            "  CASE x % 5 WHEN 0 THEN 0.7 WHEN 1 THEN 1e17 WHEN 2 THEN 2.5 WHEN 3 THEN -1e17 ELSE x * 0.01 END\n"
            "FROM n %ORDER%;";
        QByteArray sql = "    CREATE TABLE IF NOT EXISTS readings (\n"
                         "        timestamp INTEGER NOT NULL,\n"
                         "        name      TEXT NOT NULL,\n"
                         "        temp_f    REAL NOT NULL,\n"
                         "        humidity  REAL NOT NULL\n"
                         "    );\n"
                         "    CREATE INDEX IF NOT EXISTS idx_readings_name_time\n"
                         "    ON readings (name, timestamp);\n"
                         "CREATE TABLE pending_renames (old_name TEXT NOT NULL, new_name TEXT NOT NULL);\n"
                         "INSERT INTO pending_renames VALUES ('Den', 'Study');\n";
        const struct
        {
            const char *name;
            const char *order;
            const char *shift;
        } fills[] = {{"'Attic'", "ORDER BY x", ""},
                     {"'Cellar'", "ORDER BY x DESC", ""},
                     {"'Kitchen'", "ORDER BY x", "- (x % 3) * 400"},
                     {"'O''Brien''s'", "ORDER BY (x * 7) % 26641", "+ 7"}};
        for (const auto &fill : fills)
            sql += QByteArray(rows)
                       .replace("%NOW%", QByteArray::number(kNow))
                       .replace("%SHIFT%", fill.shift)
                       .replace("%NAME%", fill.name)
                       .replace("%ORDER%", fill.order);
        ASSERT_EQ(sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        for (const QString &name : names)
            for (Range range : SensorDatabase::allTimeRanges())
                for (const QString &column : {kTemp, kHumidity})
                    before[{name, int(range), column}] = firstLayoutSeries(raw, name, range, column, now);
        sqlite3_close(raw);
    }

    {
        // What a migration stopped by a kill left beside the file.
        QFile partial(path + QStringLiteral(".migrating"));
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write(QByteArray(5000, 'x'));
    }

    CapturedDiagnostics diagnostics;
    SensorDatabase db(path, [&] { return at(now); });
    EXPECT_EQ(db.allSensorNames(), names);
    EXPECT_EQ(
        diagnostics.lines(),
        QStringList({QStringLiteral("[DB] Moving the history into its new layout: %1 (this takes a while "
                                    "for a long history)")
                         .arg(path),
                     QStringLiteral("[DB] Opened at ") + path}));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".migrating")));
    EXPECT_EQ(db.pendingRenames(),
              (QList<std::pair<QString, QString>>{{QStringLiteral("Den"), QStringLiteral("Study")}}));
    EXPECT_EQ(db.allSensorNames(), names);
    for (Range range : SensorDatabase::allTimeRanges()) {
        const std::string what = SensorDatabase::label(range).toStdString();
        SensorDatabase::SeriesPair expected;
        for (const QString &name : names) {
            const Points temperature = before[{name, int(range), kTemp}];
            const Points humidity = before[{name, int(range), kHumidity}];
            if (!temperature.isEmpty()) {
                expected.temperature.insert(name, temperature);
                expected.humidity.insert(name, humidity);
            }
            EXPECT_FALSE(temperature.isEmpty()) << what;
            expectSameSeries({{name, db.fetch(name, range, kTemp)}}, {{name, temperature}}, what + " fetch");
            const auto one = db.fetchBoth(range, name);
            expectSameSeries(one.temperature, {{name, temperature}}, what + " one");
            expectSameSeries(one.humidity, {{name, humidity}}, what + " one");
        }
        const auto all = db.fetchBoth(range);
        expectSameSeries(all.temperature, expected.temperature, what + " all");
        expectSameSeries(all.humidity, expected.humidity, what + " all");
        expectSameSeries(db.fetchAll(range, kHumidity), expected.humidity, what + " fetchAll");
    }
}

namespace {

const char *const kMigrationChildFile = "KESTRUNE_MIGRATION_KILL_FILE";

// A file of the first layout with `rows` rows of two names.
void writeFirstLayout(const QString &path, int rows)
{
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &raw), SQLITE_OK);
    const QByteArray sql = "CREATE TABLE readings (timestamp INTEGER NOT NULL, name TEXT NOT NULL,"
                           " temp_f REAL NOT NULL, humidity REAL NOT NULL);"
                           "CREATE INDEX idx_readings_name_time ON readings (name, timestamp);"
                           "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < "
        + QByteArray::number(rows / 2 - 1)
        + ")\nINSERT INTO readings SELECT 1797240000 - 60 * x, name, x * 0.37, 40 FROM n,"
          " (SELECT 'Attic' AS name UNION ALL SELECT 'Den') ORDER BY x DESC;";
    ASSERT_EQ(sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

} // namespace

// The child: opens a file of the first layout, which starts its migration,
// and waits to be killed.
TEST(MigrationKill, Child)
{
    const QString path = qEnvironmentVariable(kMigrationChildFile);
    if (path.isEmpty())
        GTEST_SKIP() << "run by MigrationKill.AFileKilledAtAnyMomentOfItsMigrationOpens";
    SensorDatabase db(path, [] { return at(kNow); });
    std::printf("ready\n");
    std::fflush(stdout);
    (void)db.allSensorNames();
    std::printf("migrated\n");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A migration killed at any moment leaves a file that opens with every row,
// in one layout or the other.
TEST(MigrationKill, AFileKilledAtAnyMomentOfItsMigrationOpens)
{
    if (!qEnvironmentVariableIsEmpty(kMigrationChildFile))
        GTEST_SKIP();
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("first.sqlite"));
    const int rows = 20000;
    writeFirstLayout(first, rows);
    for (int kill = 0; kill < 5; ++kill) {
        SCOPED_TRACE(kill);
        const QString path = dir.filePath(QStringLiteral("history-%1.sqlite").arg(kill));
        ASSERT_TRUE(QFile::copy(first, path));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kMigrationChildFile), path);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=MigrationKill.Child")});
        ASSERT_TRUE(child.waitForStarted());
        QByteArray output;
        ASSERT_TRUE(waitFor(
            [&] {
                output += child.readAllStandardOutput();
                return output.contains("ready") || child.state() != QProcess::Running;
            },
            60000));
        ASSERT_EQ(child.state(), QProcess::Running);
        // Anywhere in the migration, or before or after it (the last kill).
        QThread::msleep(kill == 4 ? 0 : QRandomGenerator::global()->bounded(0, 800));
        if (kill == 4) {
            ASSERT_TRUE(waitFor(
                [&] {
                    output += child.readAllStandardOutput();
                    return output.contains("migrated");
                },
                120000));
        }
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));

        SensorDatabase db(path, [] { return at(kNow); });
        EXPECT_EQ(db.allSensorNames(), (QStringList{QStringLiteral("Attic"), QStringLiteral("Den")}));
        EXPECT_EQ(db.fetch(QStringLiteral("Den"), Range::hour, kTemp).size(), 50);
        sqlite3 *raw = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &raw);
        sqlite3_stmt *count = nullptr;
        sqlite3_prepare_v2(raw, "SELECT count(*) FROM readings;", -1, &count, nullptr);
        EXPECT_EQ(sqlite3_step(count), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(count, 0), rows);
        sqlite3_finalize(count);
        sqlite3_close(raw);
    }
}

// Quitting while a long history is being moved into the new layout does not
// wait for the rest of the move: the file is left in the first layout with every row and
// nothing beside it, the minute and the renames met meanwhile touch nothing,
// and the next start moves it.
TEST(SensorDatabaseMigration, StoppingGivesUpAMoveUnderWayAndTheNextStartMovesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    const int rows = 400000; // more than a second's move on any machine
    writeFirstLayout(path, rows);
    const auto layoutAndRows = [&path] {
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *query = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT (SELECT type FROM sqlite_schema WHERE name = 'readings'),"
                           " (SELECT count(*) FROM readings);",
                           -1, &query, nullptr);
        std::pair<QString, int> found;
        if (sqlite3_step(query) == SQLITE_ROW)
            found = {QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(query, 0))),
                     sqlite3_column_int(query, 1)};
        sqlite3_finalize(query);
        sqlite3_close(raw);
        return found;
    };
    {
        CapturedDiagnostics diagnostics;
        auto db = std::make_unique<SensorDatabase>(path, [] { return at(kNow); });
        // Under way once the new file is being written beside the old one.
        ASSERT_TRUE(waitFor([&] { return QFile::exists(path + QStringLiteral(".migrating")); }, 60000));
        db->stopBackgroundWork();
        db->log({reading(QStringLiteral("Attic"), QString(), 70, 40)});
        EXPECT_EQ(db->pendingRenames(), (QList<std::pair<QString, QString>>{}));
        db.reset();
        EXPECT_EQ(diagnostics.lines(),
                  QStringList{QStringLiteral("[DB] Moving the history into its new layout: %1 (this takes "
                                             "a while for a long history)")
                                  .arg(path)});
    }
    EXPECT_EQ(layoutAndRows(), std::make_pair(QStringLiteral("table"), rows));
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".migrating")));

    SensorDatabase db(path, [] { return at(kNow); });
    EXPECT_EQ(db.allSensorNames(), (QStringList{QStringLiteral("Attic"), QStringLiteral("Den")}));
    EXPECT_EQ(layoutAndRows(), std::make_pair(QStringLiteral("view"), rows));
}

namespace {

// Reads and writes of the main database file through SQLite's default file
// system, counted; writes by whether the thread that made this did them. One
// read of another thread, the `holdAt`th, waits until it is let go, so that a
// test can act while a check is under way. The file objects stay the default
// system's own; only their read and write methods are wrapped.
class WatchedFile
{
public:
    explicit WatchedFile(int holdAt = std::numeric_limits<int>::max())
        : m_base(sqlite3_vfs_find(nullptr))
        , m_vfs(*m_base)
    {
        s_base = m_base;
        s_holdAt = holdAt;
        s_tester = std::this_thread::get_id();
        s_reads = 0;
        s_holding = false;
        s_released = false;
        forgetWrites();
        m_vfs.zName = "held-reads";
        m_vfs.xOpen = [](sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
            const int rc = s_base->xOpen(s_base, name, file, flags, outFlags);
            if (rc == SQLITE_OK && file->pMethods && (flags & SQLITE_OPEN_MAIN_DB))
                file->pMethods = &wrapped(file->pMethods).methods;
            return rc;
        };
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~WatchedFile()
    {
        release();
        sqlite3_vfs_unregister(&m_vfs);
        sqlite3_vfs_register(m_base, 1);
    }
    WatchedFile(const WatchedFile &) = delete;
    WatchedFile &operator=(const WatchedFile &) = delete;

    static int reads() { return s_reads.load(); }
    static int writesHere() { return s_writesHere.load(); }
    static int writesElsewhere() { return s_writesElsewhere.load(); }
    static void forgetWrites()
    {
        s_writesHere = 0;
        s_writesElsewhere = 0;
    }
    static bool holding() { return s_holding.load(); }
    static void release()
    {
        std::lock_guard guard(s_lock);
        s_released = true;
        s_letGo.notify_all();
    }

private:
    struct Wrapped
    {
        sqlite3_io_methods methods; // first: a file's methods lead to the rest
        const sqlite3_io_methods *original;
    };

    static Wrapped &wrapped(const sqlite3_io_methods *original)
    {
        static std::mutex lock;
        static std::map<const sqlite3_io_methods *, Wrapped> all;
        std::lock_guard guard(lock);
        auto [it, added] = all.try_emplace(original, Wrapped{*original, original});
        if (added) {
            it->second.methods.xRead = [](sqlite3_file *file, void *buffer, int amount,
                                          sqlite3_int64 offset) {
                if (++s_reads >= s_holdAt && std::this_thread::get_id() != s_tester) {
                    std::unique_lock guard(s_lock);
                    if (!s_released && !s_holding) {
                        s_holding = true;
                        s_letGo.wait(guard, [] { return s_released.load(); });
                    }
                }
                const auto *self = reinterpret_cast<const Wrapped *>(file->pMethods);
                return self->original->xRead(file, buffer, amount, offset);
            };
            it->second.methods.xWrite = [](sqlite3_file *file, const void *buffer, int amount,
                                           sqlite3_int64 offset) {
                ++(std::this_thread::get_id() == s_tester ? s_writesHere : s_writesElsewhere);
                const auto *self = reinterpret_cast<const Wrapped *>(file->pMethods);
                return self->original->xWrite(file, buffer, amount, offset);
            };
        }
        return it->second;
    }

    static inline sqlite3_vfs *s_base = nullptr;
    static inline std::atomic<int> s_reads = 0;
    static inline std::atomic<int> s_writesHere = 0;
    static inline std::atomic<int> s_writesElsewhere = 0;
    static inline int s_holdAt = 0;
    static inline std::thread::id s_tester;
    static inline std::mutex s_lock;
    static inline std::condition_variable s_letGo;
    // Atomic as well: ThreadSanitizer loses track of locks in this program,
    // which starts the sqlite3 shell.
    static inline std::atomic<bool> s_holding = false;
    static inline std::atomic<bool> s_released = false;
    sqlite3_vfs *m_base;
    sqlite3_vfs m_vfs;
};

} // namespace

// The check of the whole file that follows a start reads every page in one
// step of its statement; the end of the program interrupts it rather than
// wait for the rest of the file (seconds to minutes on a long history).
TEST(SensorDatabaseCheck, TheEndStopsTheCheckOfTheWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    {
        SensorDatabase db(path);
        fillPages(db, 40000);
    }
    const qint64 pages = QFileInfo(path).size() / 512;
    ASSERT_GE(pages, 2000);

    // The start reads a few pages on this thread; the check's 100th read of
    // the file is held.
    WatchedFile held(100);
    auto db = std::make_unique<SensorDatabase>(path);
    ASSERT_TRUE(pollFor(&WatchedFile::holding, 60000));
    db->stopBackgroundWork();
    WatchedFile::release();
    db.reset();
    EXPECT_LT(WatchedFile::reads(), pages / 2)
        << "the check read on after the end, to " << WatchedFile::reads() << " of " << pages << " pages";
}

// Copying the write-ahead log into the file takes thousands of scattered
// page writes and a sync: the commit that makes the log long enough leaves
// it to another thread, and the log starts again from the front once it is
// copied.
TEST(SensorDatabaseLog, TheLogIsCopiedIntoTheFileOffTheWritersThread)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    WatchedFile watched;
    SensorDatabase db(path, [] { return at(kNow); });
    db.log({reading(QStringLiteral("Den"), QString(), 70, 40)});
    WatchedFile::forgetWrites();

    // One import writes a log longer than the copy waits for.
    fillPages(db, 400000);
    EXPECT_TRUE(pollFor([] { return WatchedFile::writesElsewhere() > 0; }, 60000));
    EXPECT_EQ(WatchedFile::writesHere(), 0);

    // A log started again from the front has a new header: its count of
    // copies (bytes 12 to 15) goes up.
    const auto copies = [&] {
        QFile log(path + QStringLiteral("-wal"));
        return log.open(QIODevice::ReadOnly) ? log.read(16).mid(12) : QByteArray();
    };
    const QByteArray before = copies();
    EXPECT_TRUE(pollFor(
        [&] {
            db.log({reading(QStringLiteral("Den"), QString(), 71, 40)});
            return copies() != before;
        },
        60000));
    EXPECT_EQ(WatchedFile::writesHere(), 0);
    EXPECT_EQ(db.fetch(kLongName, Range::day, kTemp).size(), 1441);
}

// The last connection to close copies the log into the file and removes it;
// the read connections close before the writer, which can.
TEST(SensorDatabaseLog, TheEndLeavesNoLogBehind)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sensor_history.sqlite"));
    {
        SensorDatabase db(path, [] { return at(kNow); });
        db.log({reading(QStringLiteral("Den"), QString(), 70, 40)});
        EXPECT_EQ(db.fetchAll(Range::day, kTemp).size(), 1);
        EXPECT_TRUE(QFile::exists(path + QStringLiteral("-wal")));
    }
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(
        SensorDatabase(path, [] { return at(kNow); }).fetch(QStringLiteral("Den"), Range::day, kTemp).size(),
        1);
}
