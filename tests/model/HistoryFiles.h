#pragma once

// What the history database's tests share: a fixed moment, readings and
// records at it, and files filled with rows, damaged and set aside.

#include "model/SensorDatabase.h"
#include "platform/Uuids.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

inline const QString kTemp = QStringLiteral("temp_f");
inline const QString kHumidity = QStringLiteral("humidity");

// A fixed moment: 2026-12-14 09:30:15 UTC.
inline const qint64 kNow = 1797240615;

inline QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

inline SensorReading reading(const QString &name, const QString &alias, double tempF, double humidity)
{
    SensorReading r;
    r.id = Uuids::nameBased(name);
    r.name = name;
    r.alias = alias;
    r.tempF = tempF;
    r.humidity = humidity;
    return r;
}

inline GoveeHistoryRecord record(qint64 seconds, double tempF, double humidity = 50)
{
    return {at(seconds), tempF, humidity};
}

inline QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline const QString kLongName = QStringLiteral("A sensor with a name long enough to fill pages");

inline void fillPages(SensorDatabase &db, int rows)
{
    QList<GoveeHistoryRecord> records;
    for (int i = 0; i < rows; ++i)
        records << record(kNow - i * 60, 70 + i % 7);
    EXPECT_TRUE(db.importHistory(kLongName, records));
}

// Applies `damage` to the file's bytes in place and returns them. Another
// writer changes the file's change counter, so an open connection reads its
// pages again; this one does too.
inline QByteArray damageFile(const QString &path, const std::function<void(QByteArray &)> &damage)
{
    // What the write-ahead log holds reaches the file first.
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    // A commit of its own first: the log may already be empty, and only a
    // log started anew makes an open connection read its pages again.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 7; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    QByteArray bytes = fileBytes(path);
    const QByteArray counter = bytes.mid(24, 4);
    damage(bytes);
    if (bytes.mid(24, 4) == counter)
        bytes[27] = char(bytes[27] + 1);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    return bytes;
}

// The line that tells how many readings were carried from the damaged file
// `kept` into the new history.
inline QString carriedLine(qint64 rows, const QString &kept)
{
    return QStringLiteral(
               "[DB] Carried the %1 readings that could still be read from %2 into the new history")
        .arg(rows)
        .arg(kept);
}

// How many readings the last such line in `lines` carried; -1 without one.
inline qint64 carriedRows(const QStringList &lines)
{
    const QString start = QStringLiteral("[DB] Carried the ");
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
        if (line->startsWith(start))
            return line->mid(start.size()).section(' ', 0, 0).toLongLong();
    return -1;
}

// A page in the middle of the file overwritten with random bytes (always the
// same ones).
inline void randomMiddlePage(QByteArray &bytes)
{
    const qsizetype page = bytes.size() / 4096 / 2 * 4096;
    QRandomGenerator random(22);
    for (qsizetype i = page; i < page + 4096; ++i)
        bytes[i] = char(random.bounded(256));
}
