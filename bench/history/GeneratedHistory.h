#pragma once

#include <QString>
#include <QStringList>

#include <cmath>

// A history of minute readings from `sensors` sensors over `years` years, in
// the file layout the hub wrote before its history was reorganised, written
// in the minute log's order (every sensor each minute, oldest minute first).
// The last minute is fixed, so a generated file stays valid between runs: the
// benchmark reads it with the database's clock pinned to that minute.
struct GeneratedHistory
{
    int sensors = 10;
    int years = 1;

    // 2026-12-01 00:00 UTC: the newest minute of every generated history.
    static constexpr qint64 newestMinute = 1796083200;
    static constexpr qint64 minutesPerYear = 525600;

    qint64 minutes() const { return years * minutesPerYear; }
    qint64 rows() const { return minutes() * sensors; }
    qint64 oldestMinute() const { return newestMinute - (minutes() - 1) * 60; }
    // "100x3"
    QString label() const;
    // "Sensor 001", "Sensor 002", ...
    QStringList names() const;

    // Temperature (°F) and humidity (%) of sensor `index` at second `t`: a
    // daily wave with a little deterministic noise, rounded to a tenth as the
    // sensors report it. The DuckDB anchor computes the same values in SQL
    // (duckdb-anchor.js), so change both together.
    static double tempF(qint64 t, int index)
    {
        const double c = 20 + (index % 10) * 0.5 + 3 * std::sin(phase(t)) + noise(t, index);
        return std::round(c * 10) / 10 * 1.8 + 32;
    }
    static double humidity(qint64 t, int index)
    {
        return std::round((45 + (index % 7) + 8 * std::cos(phase(t)) + noise(t, index)) * 10) / 10;
    }

    // The file for this history in `folder`, generated when it is missing or
    // incomplete (a marker beside it is written last); true when it had to be.
    bool ensure(const QString &folder) const;
    QString path(const QString &folder) const;

private:
    static double phase(qint64 t) { return double(t % 86400) / 86400.0 * 2 * M_PI; }
    static double noise(qint64 t, int index) { return double((t / 60 * 7 + index * 13) % 5 - 2) * 0.1; }
    QString markerPath(const QString &folder) const;
    // A marker beside the file, written last, names the newest minute it
    // was generated up to.
    bool complete(const QString &folder) const;
    void markComplete(const QString &folder) const;
    void generate(const QString &file) const;
};

// Drops the page cache of a database file and its -wal and -shm companions,
// as after a restart of the machine.
void dropPageCache(const QString &databasePath);
