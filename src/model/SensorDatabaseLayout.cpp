// The file's layout: one sensor's rows together, the sums behind the long
// ranges' bucket means, and the move of a file of the first layout into it.
//
// Why: in the first layout (one row per reading in a plain table, with an
// index on name and time) the minute log wrote every sensor's row of a
// minute onto the same page, so one sensor's month lay on every page of the
// month and each sensor's read went through all of them again. Here the
// rows are clustered by (sensor, timestamp): a sensor's range is a run of
// neighbouring pages. The month and year means are read from sums kept per
// bucket as rows arrive, so a year read touches a few hundred rows a sensor,
// not half a million. Pages are small: a minute touches a leaf page or two
// a sensor, so small pages keep what a minute writes small.
//
// The kept sums equal, bit for bit, what SQL's AVG() over the sensor's rows
// of the bucket adds up: the values are added in the order of the clustered
// key (time, then the order the rows came in), which is the order the first
// layout's index gave. A write that does not append to a bucket has the
// bucket summed again from its rows; another program's write through the
// `readings` view drops the sums of the buckets it touches, and they are
// read from the rows until summed again.

#include "model/SensorDatabase.h"

#include "model/SensorDatabaseSeries.h"
#include "model/SensorDatabaseStatement.h"

#include "platform/Diagnostics.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <utility>

namespace {

// Names keep whatever type they were written with: a name stored as a blob
// is not the text with the same bytes, as in the first layout.
const char kCreateSensors[] = "CREATE TABLE IF NOT EXISTS sensors (\n"
                              "    id    INTEGER PRIMARY KEY,\n"
                              "    name  UNIQUE,\n"
                              "    loose INTEGER NOT NULL DEFAULT 0\n"
                              ");";

const char kCreateSamples[] = "CREATE TABLE IF NOT EXISTS samples (\n"
                              "    sensor    INTEGER NOT NULL,\n"
                              "    timestamp INTEGER NOT NULL,\n"
                              "    seq       INTEGER NOT NULL,\n"
                              "    temp_f    REAL,\n"
                              "    humidity  REAL,\n"
                              "    PRIMARY KEY (sensor, timestamp, seq)\n"
                              ") WITHOUT ROWID;";

// Keyed by bucket before sensor, so the buckets a minute changes, one a
// sensor and size, sit on a page or two.
const char kCreateBucketSums[] = "CREATE TABLE IF NOT EXISTS bucket_sums (\n"
                                 "    size           INTEGER NOT NULL,\n"
                                 "    bucket         INTEGER NOT NULL,\n"
                                 "    sensor         INTEGER NOT NULL,\n"
                                 "    temp_sum       REAL,\n"
                                 "    temp_count     INTEGER NOT NULL,\n"
                                 "    humidity_sum   REAL,\n"
                                 "    humidity_count INTEGER NOT NULL,\n"
                                 "    PRIMARY KEY (size, bucket, sensor)\n"
                                 ") WITHOUT ROWID;";

// Every reading as one row with its name, as the first layout's table gave
// them, for a person with the sqlite3 shell or another program.
const char kCreateView[] = "CREATE VIEW IF NOT EXISTS readings (timestamp, name, temp_f, humidity) AS\n"
                           "    SELECT samples.timestamp, sensors.name, samples.temp_f, samples.humidity\n"
                           "    FROM samples JOIN sensors ON sensors.id = samples.sensor;";

// Another program's writes through the view; each drops the kept sums of
// the buckets it touches.
#define KESTRUNE_DROP_SUMS(ROW)                                                                              \
    "    DELETE FROM bucket_sums WHERE sensor = (SELECT id FROM sensors WHERE name = " ROW ".name)\n"        \
    "        AND ((size = 43200 AND bucket = (" ROW ".timestamp / 43200) * 43200)\n"                         \
    "          OR (size = 259200 AND bucket = (" ROW ".timestamp / 259200) * 259200));\n"

const char kCreateInsertTrigger[] =
    "CREATE TRIGGER IF NOT EXISTS readings_insert INSTEAD OF INSERT ON readings BEGIN\n"
    "    INSERT OR IGNORE INTO sensors (name) VALUES (NEW.name);\n"
    "    UPDATE sensors SET loose = 1 WHERE name = NEW.name AND typeof(NEW.timestamp) <> 'integer';\n"
    "    INSERT INTO samples (sensor, timestamp, seq, temp_f, humidity)\n"
    "        SELECT id, NEW.timestamp,\n"
    "            (SELECT coalesce(max(seq) + 1, 0) FROM samples\n"
    "             WHERE sensor = sensors.id AND timestamp = NEW.timestamp),\n"
    "            NEW.temp_f, NEW.humidity\n"
    "        FROM sensors WHERE name = NEW.name;\n" KESTRUNE_DROP_SUMS("NEW") "END;";

const char kCreateDeleteTrigger[] =
    "CREATE TRIGGER IF NOT EXISTS readings_delete INSTEAD OF DELETE ON readings BEGIN\n"
    "    DELETE FROM samples WHERE sensor = (SELECT id FROM sensors WHERE name = OLD.name)\n"
    "        AND timestamp = OLD.timestamp AND temp_f IS OLD.temp_f AND humidity IS OLD.humidity;\n"
    "" KESTRUNE_DROP_SUMS("OLD") "END;";

// Values only: a reading moves to another name or time by a delete and an
// insert.
const char kCreateUpdateTrigger[] =
    "CREATE TRIGGER IF NOT EXISTS readings_update INSTEAD OF UPDATE OF temp_f, humidity ON readings BEGIN\n"
    "    UPDATE samples SET temp_f = NEW.temp_f, humidity = NEW.humidity\n"
    "        WHERE sensor = (SELECT id FROM sensors WHERE name = OLD.name)\n"
    "        AND timestamp = OLD.timestamp AND temp_f IS OLD.temp_f AND humidity IS OLD.humidity;\n"
    "" KESTRUNE_DROP_SUMS("OLD") "END;";

#undef KESTRUNE_DROP_SUMS

const char kCreatePendingRenames[] = "CREATE TABLE IF NOT EXISTS pending_renames (\n"
                                     "    old_name TEXT NOT NULL,\n"
                                     "    new_name TEXT NOT NULL\n"
                                     ");";

const char *const kSchema[] = {kCreateSensors,       kCreateSamples,       kCreateBucketSums,
                               kCreateView,          kCreateInsertTrigger, kCreateDeleteTrigger,
                               kCreateUpdateTrigger, kCreatePendingRenames};

// The first layout's history: its names and timestamps are never NULL in a
// file this program wrote; a hand-made row without them was never in a
// series.
const char kFirstLayoutRows[] = "SELECT name, timestamp, temp_f, humidity FROM readings\n"
                                "WHERE name IS NOT NULL AND timestamp IS NOT NULL\n"
                                "ORDER BY name, timestamp, rowid;";

bool sameValue(sqlite3_value *a, sqlite3_value *b)
{
    if (!a || !b || sqlite3_value_type(a) != sqlite3_value_type(b))
        return false;
    switch (sqlite3_value_type(a)) {
    case SQLITE_INTEGER:
        return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT:
        return sqlite3_value_double(a) == sqlite3_value_double(b);
    case SQLITE_NULL:
        return true;
    default:
        return sqlite3_value_bytes(a) == sqlite3_value_bytes(b)
            && QByteArrayView(static_cast<const char *>(sqlite3_value_blob(a)), sqlite3_value_bytes(a))
            == QByteArrayView(static_cast<const char *>(sqlite3_value_blob(b)), sqlite3_value_bytes(b));
    }
}

struct ValueCopy
{
    sqlite3_value *value = nullptr;
    ValueCopy() = default;
    ValueCopy(const ValueCopy &) = delete;
    ValueCopy &operator=(const ValueCopy &) = delete;
    ~ValueCopy() { sqlite3_value_free(value); }
    void set(sqlite3_value *from)
    {
        sqlite3_value_free(value);
        value = sqlite3_value_dup(from);
    }
};

} // namespace

bool SensorDatabase::sumsInRowOrder()
{
    static const bool plain = sqlite3_libversion_number() < 3043000;
    return plain;
}

bool SensorDatabase::firstLayoutAt(const QString &path)
{
    sqlite3 *db = nullptr;
    bool first = false;
    if (QFileInfo(path).size() > 0
        && sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
            == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        Statement query(db, "SELECT type FROM sqlite_schema WHERE name = 'readings';");
        first = query.ok() && query.step() == SQLITE_ROW && query.text(0) == QStringLiteral("table");
    }
    sqlite3_close(db);
    return first;
}

bool SensorDatabase::firstLayoutLocked() const
{
    Statement query(m_db, "SELECT type FROM sqlite_schema WHERE name = 'readings';");
    return query.ok() && query.step() == SQLITE_ROW && query.text(0) == QStringLiteral("table");
}

int SensorDatabase::createSchemaLocked(QString *message)
{
    if (firstLayoutLocked()) {
        const int rc = migrateLocked(message);
        if (rc != SQLITE_OK)
            return rc;
    }
    for (const char *sql : kSchema) {
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *message = QString::fromUtf8(sqlite3_errmsg(m_db));
            return rc;
        }
    }
    return SQLITE_OK;
}

int SensorDatabase::migrateLocked(QString *message)
{
    // Written beside the file and put in its place once whole: until then
    // the file is what it was, and a stop at any moment leaves one of the
    // two layouts, never a mix.
    const auto stopped = [message] {
        *message = QStringLiteral("the program is ending");
        return SQLITE_INTERRUPT;
    };
    if (m_closing)
        return stopped();
    Diagnostics::log(LogArea::History,
                     QStringLiteral("Moving the history into its new layout: %1 (this takes "
                                    "a while for a long history)")
                         .arg(m_path));
    const QString target = m_path + QStringLiteral(".migrating");
    for (const QString &suffix : {QString(), QStringLiteral("-journal"), QStringLiteral("-wal")})
        QFile::remove(target + suffix);
    sqlite3 *to = nullptr;
    // The new file is given up: its connection is closed once the statements
    // still open on it are finalised.
    const auto discard = [&] {
        sqlite3_close_v2(to);
        QFile::remove(target);
    };
    const auto fail = [&](sqlite3 *db) {
        const int rc = sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
        *message = QString::fromUtf8(sqlite3_errmsg(db));
        discard();
        return rc;
    };
    if (sqlite3_open_v2(QFile::encodeName(target).constData(), &to,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK)
        return fail(to);
    // Nothing reads the new file before it is whole, so it needs no journal
    // until then; it is synced before it takes the old one's place.
    for (const char *sql : {kPageSizePragma, "PRAGMA journal_mode=OFF;", "PRAGMA synchronous=OFF;",
                            "PRAGMA cache_size=-65536;"})
        sqlite3_exec(to, sql, nullptr, nullptr, nullptr);
    for (const char *sql : kSchema)
        if (sqlite3_exec(to, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(to);
    if (sqlite3_exec(to, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(to);
    {
        Statement pending(m_db, "SELECT old_name, new_name FROM pending_renames ORDER BY rowid;");
        Statement copy(to, "INSERT INTO pending_renames (old_name, new_name) VALUES (?, ?);");
        while (pending.ok() && copy.ok() && pending.step() == SQLITE_ROW) {
            sqlite3_bind_value(copy.get(), 1, sqlite3_column_value(pending.get(), 0));
            sqlite3_bind_value(copy.get(), 2, sqlite3_column_value(pending.get(), 1));
            copy.step();
            copy.reset();
        }
    }
    {
        Statement rows(m_db, kFirstLayoutRows);
        Statement newSensor(to, "INSERT OR IGNORE INTO sensors (name) VALUES (?);");
        Statement sensorId(to, "SELECT id FROM sensors WHERE name = ?;");
        Statement loose(to, "UPDATE sensors SET loose = 1 WHERE id = ?;");
        Statement insert(to, "INSERT INTO samples VALUES (?, ?, ?, ?, ?);");
        Statement sums(to, "INSERT OR REPLACE INTO bucket_sums VALUES (?, ?, ?, ?, ?, ?, ?);");
        if (!rows.ok())
            return fail(m_db);
        if (!newSensor.ok() || !sensorId.ok() || !loose.ok() || !insert.ok() || !sums.ok())
            return fail(to);

        // The sums of one sensor's buckets, written once its rows are all
        // read: a timestamp that is not an integer, met anywhere among them,
        // leaves the sensor without kept sums.
        struct Sums
        {
            BucketMean temperature;
            BucketMean humidity;
        };
        std::map<std::pair<qint64, qint64>, Sums> pendingSums;
        ValueCopy name;
        ValueCopy timestamp;
        qint64 id = 0;
        qint64 seq = 0;
        bool isLoose = false;
        int stepRc = SQLITE_OK;
        const auto finishSensor = [&]() {
            if (name.value && isLoose) {
                loose.bind(1, id);
                if (loose.step() != SQLITE_DONE)
                    return false;
                loose.reset();
            } else {
                for (const auto &[key, bucket] : pendingSums) {
                    sums.bind(1, key.first);
                    sums.bind(2, key.second);
                    sums.bind(3, id);
                    bindSums(sums, 4, bucket.temperature, bucket.humidity);
                    if (sums.step() != SQLITE_DONE)
                        return false;
                    sums.reset();
                }
            }
            pendingSums.clear();
            isLoose = false;
            return true;
        };
        qint64 copied = 0;
        while ((stepRc = rows.step()) == SQLITE_ROW) {
            // A long history takes minutes; quitting does not wait for it.
            if (++copied % 4096 == 0 && m_closing) {
                discard();
                return stopped();
            }
            sqlite3_stmt *row = rows.get();
            sqlite3_value *rowName = sqlite3_column_value(row, 0);
            sqlite3_value *rowTime = sqlite3_column_value(row, 1);
            if (!sameValue(name.value, rowName)) {
                if (!finishSensor())
                    return fail(to);
                name.set(rowName);
                timestamp.set(nullptr);
                sqlite3_bind_value(newSensor.get(), 1, rowName);
                sqlite3_bind_value(sensorId.get(), 1, rowName);
                if (newSensor.step() != SQLITE_DONE || sensorId.step() != SQLITE_ROW)
                    return fail(to);
                id = sqlite3_column_int64(sensorId.get(), 0);
                newSensor.reset();
                sensorId.reset();
            }
            seq = sameValue(timestamp.value, rowTime) ? seq + 1 : 0;
            timestamp.set(rowTime);
            insert.bind(1, id);
            sqlite3_bind_value(insert.get(), 2, rowTime);
            insert.bind(3, seq);
            sqlite3_bind_value(insert.get(), 4, sqlite3_column_value(row, 2));
            sqlite3_bind_value(insert.get(), 5, sqlite3_column_value(row, 3));
            if (insert.step() != SQLITE_DONE)
                return fail(to);
            insert.reset();
            if (sqlite3_value_type(rowTime) != SQLITE_INTEGER) {
                isLoose = true;
                pendingSums.clear();
            }
            if (isLoose)
                continue;
            const qint64 seconds = sqlite3_value_int64(rowTime);
            for (const qint64 size : keptBuckets) {
                Sums &bucket = pendingSums[{size, SeriesBuilder::bucketStart(seconds, size)}];
                bucket.temperature.add(RawValue::of(row, 2));
                bucket.humidity.add(RawValue::of(row, 3));
            }
        }
        if (stepRc != SQLITE_DONE)
            return fail(m_db);
        if (!finishSensor())
            return fail(to);
    }
    if (sqlite3_exec(to, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_exec(to, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(to);
    sqlite3_close(to);
    to = nullptr;
    {
        QFile written(target);
        if (!written.open(QIODevice::ReadWrite) || ::fsync(written.handle()) != 0) {
            *message = written.errorString();
            QFile::remove(target);
            return SQLITE_IOERR;
        }
    }
    // The old file's log is emptied into it and closed first: a log left
    // beside the new file would be read into it.
    sqlite3_exec(m_db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    closeLocked();
    if (std::rename(QFile::encodeName(target).constData(), QFile::encodeName(m_path).constData()) != 0) {
        *message = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(target);
        (void)openLocked(true);
        return SQLITE_IOERR;
    }
    if (!openLocked(true)) {
        *message = QStringLiteral("could not open the migrated file");
        return SQLITE_CANTOPEN;
    }
    return SQLITE_OK;
}

void SensorDatabase::bindSums(Statement &statement, int first, const BucketMean &temperature,
                              const BucketMean &humidity)
{
    statement.bind(first, temperature.sum);
    statement.bind(first + 1, temperature.count);
    statement.bind(first + 2, humidity.sum);
    statement.bind(first + 3, humidity.count);
}

std::optional<qint64> SensorDatabase::sensorIdLocked(const QString &name, bool create) const
{
    if (create) {
        Statement insert(*this, kNewSensor, Statement::kept);
        if (!insert.ok())
            return std::nullopt;
        insert.bind(1, name);
        if (insert.step() != SQLITE_DONE)
            return std::nullopt;
    }
    Statement query(*this, kSensorId, Statement::kept);
    if (!query.ok())
        return std::nullopt;
    query.bind(1, name);
    if (query.step() != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(query.get(), 0);
}

int SensorDatabase::resumBucketLocked(qint64 sensor, qint64 size, qint64 start)
{
    BucketMean temperature;
    BucketMean humidity;
    qint64 rows = 0;
    {
        Statement query(*this,
                        "SELECT temp_f, humidity FROM samples WHERE sensor = ? AND timestamp >= ?"
                        " AND timestamp < ? ORDER BY timestamp, seq;");
        if (!query.ok())
            return sqlite3_errcode(m_db);
        query.bind(1, sensor);
        query.bind(2, start);
        query.bind(3, start + size);
        int rc;
        while ((rc = query.step()) == SQLITE_ROW) {
            temperature.add(RawValue::of(query.get(), 0));
            humidity.add(RawValue::of(query.get(), 1));
            ++rows;
        }
        if (rc != SQLITE_DONE)
            return rc;
    }
    Statement write(*this,
                    rows ? "INSERT OR REPLACE INTO bucket_sums VALUES (?, ?, ?, ?, ?, ?, ?);"
                         : "DELETE FROM bucket_sums WHERE size = ? AND bucket = ? AND sensor = ?;");
    if (!write.ok())
        return sqlite3_errcode(m_db);
    write.bind(1, size);
    write.bind(2, start);
    write.bind(3, sensor);
    if (rows)
        bindSums(write, 4, temperature, humidity);
    const int rc = write.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SensorDatabase::resumAllLocked(std::optional<qint64> sensor)
{
    // Bucket starts of every sensor without loose timestamps.
    QByteArray sql = "SELECT DISTINCT samples.sensor, (samples.timestamp / ?1) * ?1 FROM samples"
                     " JOIN sensors ON sensors.id = samples.sensor WHERE sensors.loose = 0";
    if (sensor)
        sql += " AND samples.sensor = ?2";
    sql += ";";
    {
        Statement clear(*this,
                        sensor ? "DELETE FROM bucket_sums WHERE sensor = ?;" : "DELETE FROM bucket_sums;");
        if (!clear.ok())
            return sqlite3_errcode(m_db);
        if (sensor)
            clear.bind(1, *sensor);
        if (const int rc = clear.step(); rc != SQLITE_DONE)
            return rc;
    }
    for (const qint64 size : keptBuckets) {
        std::vector<std::pair<qint64, qint64>> buckets;
        {
            Statement query(*this, sql);
            if (!query.ok())
                return sqlite3_errcode(m_db);
            query.bind(1, size);
            if (sensor)
                query.bind(2, *sensor);
            int rc;
            while ((rc = query.step()) == SQLITE_ROW)
                buckets.emplace_back(sqlite3_column_int64(query.get(), 0),
                                     sqlite3_column_int64(query.get(), 1));
            if (rc != SQLITE_DONE)
                return rc;
        }
        for (const auto &[id, start] : buckets)
            if (const int rc = resumBucketLocked(id, size, start); rc != SQLITE_OK)
                return rc;
    }
    return SQLITE_OK;
}

int SensorDatabase::keepSumsLocked(qint64 sensor, qint64 timestamp, double temperature, double humidity)
{
    for (const qint64 size : keptBuckets) {
        const qint64 start = SeriesBuilder::bucketStart(timestamp, size);
        // Appended: no row of the bucket comes after it, so its values go
        // last into the sum, as AVG() adds them.
        Statement state(*this,
                        "SELECT (SELECT loose FROM sensors WHERE id = ?1),"
                        " EXISTS (SELECT 1 FROM samples WHERE sensor = ?1 AND timestamp > ?2"
                        " AND timestamp < ?3);",
                        Statement::kept);
        if (!state.ok())
            return sqlite3_errcode(m_db);
        state.bind(1, sensor);
        state.bind(2, timestamp);
        state.bind(3, start + size);
        if (const int rc = state.step(); rc != SQLITE_ROW)
            return rc;
        if (sqlite3_column_int(state.get(), 0) != 0)
            return SQLITE_OK;
        const bool appended = sqlite3_column_int(state.get(), 1) == 0;
        state.finalize();
        if (appended) {
            // A value that is not a number is stored as NULL, which a mean
            // leaves out; adding 0.0 leaves any sum as it was (a sum is never
            // -0.0: it starts at +0.0).
            Statement add(*this,
                          "UPDATE bucket_sums SET temp_sum = temp_sum + ?1, temp_count = temp_count + ?2,"
                          " humidity_sum = humidity_sum + ?3, humidity_count = humidity_count + ?4"
                          " WHERE size = ?5 AND bucket = ?6 AND sensor = ?7;",
                          Statement::kept);
            if (!add.ok())
                return sqlite3_errcode(m_db);
            add.bind(1, std::isnan(temperature) ? 0.0 : temperature);
            add.bind(2, qint64(std::isnan(temperature) ? 0 : 1));
            add.bind(3, std::isnan(humidity) ? 0.0 : humidity);
            add.bind(4, qint64(std::isnan(humidity) ? 0 : 1));
            add.bind(5, size);
            add.bind(6, start);
            add.bind(7, sensor);
            if (const int rc = add.step(); rc != SQLITE_DONE)
                return rc;
            if (sqlite3_changes(m_db) == 1)
                continue;
        }
        if (const int rc = resumBucketLocked(sensor, size, start); rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}
