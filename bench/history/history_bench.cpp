// Times the history database's read paths at a year of minute readings from
// ten sensors, against the sqlite3 shell running the same bucket queries.
#include "YearOfReadings.h"
#include "model/SensorDatabase.h"
#include "platform/Diagnostics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kSensors = 10;
constexpr qint64 kRows = kSensors * YearOfReadings::kMinutes;
constexpr int kRuns = 7;

QString sensorName(int i)
{
    return YearOfReadings::numberedNames(kSensors).at(i);
}

// Median wall time of `run` in milliseconds, after one warm-up run.
double medianMs(const std::function<void()> &run)
{
    run();
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void shell(const QString &path, const QByteArray &sql)
{
    QProcess process;
    process.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), path});
    process.write(sql);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitCode() != 0)
        std::fprintf(stderr, "sqlite3: %s\n", process.readAllStandardError().constData());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Diagnostics::setSink([](const QString &) {});
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("history_bench.sqlite");

    QElapsedTimer generation;
    generation.start();
    if (YearOfReadings::ensure(path, YearOfReadings::numberedNames(kSensors)))
        std::printf("generated %lld rows in %.1f s\n", kRows, double(generation.elapsed()) / 1000);
    std::printf("file: %s (%.0f MB)\n", qPrintable(path), double(QFile(path).size()) / 1e6);

    // An existing file is checked on a thread of its own when it is opened:
    // the caller waits for the open alone (closing stops the check), and the
    // first operation waits for the check.
    const double openMs = medianMs([&] { SensorDatabase opened(path); });
    const double openCheckedMs = medianMs([&] {
        SensorDatabase opened(path);
        opened.allSensorNames();
    });
    const double shellCheckMs = medianMs([&] { shell(path, "PRAGMA quick_check;\n"); });

    SensorDatabase db(path);
    const QString temp = SensorDatabase::temperatureColumn;
    using Range = SensorDatabase::TimeRange;

    qsizetype names = 0, points = 0, allPoints = 0;
    const double namesMs = medianMs([&] { names = db.allSensorNames().size(); });
    const double fetchMs = medianMs([&] { points = db.fetch(sensorName(0), Range::year, temp).size(); });
    const double fetchAllMs = medianMs([&] {
        allPoints = 0;
        for (const auto &series : db.fetchAll(Range::year, temp))
            allPoints += series.size();
    });

    // Both columns of every sensor in one read, and of the day: what
    // "/api/data" asks for.
    const auto pointsOf = [](const SensorDatabase::SeriesPair &pair) {
        qsizetype count = 0;
        for (const auto &series : pair.temperature)
            count += series.size();
        for (const auto &series : pair.humidity)
            count += series.size();
        return count;
    };
    qsizetype bothPoints = 0, dayPoints = 0;
    // The first year read passes over the whole table; later ones reuse the
    // kept bucket sums and read only what changed.
    QElapsedTimer firstRead;
    firstRead.start();
    bothPoints = pointsOf(db.fetchBoth(Range::year));
    const double bothYearFirstMs = double(firstRead.nsecsElapsed()) / 1e6;
    const double bothYearMs = medianMs([&] { bothPoints = pointsOf(db.fetchBoth(Range::year)); });
    const double bothDayMs = medianMs([&] { dayPoints = pointsOf(db.fetchBoth(Range::day)); });

    // The same ten bucket queries, alone, in the shell on the same file.
    const qint64 lowerBound = QDateTime::currentSecsSinceEpoch() - 31536000;
    QByteArray buckets;
    for (int s = 0; s < kSensors; ++s) {
        buckets +=
            "SELECT (timestamp / 259200) * 259200 AS ts_bucket, AVG(temp_f)\nFROM readings WHERE name = '"
            + sensorName(s).toUtf8() + "' AND timestamp >= " + QByteArray::number(lowerBound)
            + "\nGROUP BY ts_bucket ORDER BY ts_bucket ASC;\n";
    }
    const double shellStartMs = medianMs([&] { shell(path, "SELECT 1;\n"); });
    const double shellBucketsMs = medianMs([&] { shell(path, buckets); });
    const double shellDistinctMs =
        medianMs([&] { shell(path, "SELECT DISTINCT name FROM readings ORDER BY name;\n"); });
    const double shellQueriesMs = shellBucketsMs - shellStartMs;

    std::printf("open, caller's share        %9.1f ms\n", openMs);
    std::printf(
        "open until checked         %9.1f ms  (the quick check of the whole file, on its own thread)\n",
        openCheckedMs);
    std::printf("sqlite3 shell, quick_check  %9.1f ms  (with its start-up)\n", shellCheckMs);
    std::printf("allSensorNames()            %9.3f ms  (%lld names; target < 10 ms)\n", namesMs,
                qlonglong(names));
    std::printf("fetch(name, year, temp_f)   %9.1f ms  (%lld points)\n", fetchMs, qlonglong(points));
    std::printf("fetchAll(year, temp_f)      %9.1f ms  (%lld points)\n", fetchAllMs, qlonglong(allPoints));
    std::printf("fetchBoth(year), first      %9.1f ms  (%lld points, both columns; target < 1 s)\n",
                bothYearFirstMs, qlonglong(bothPoints));
    std::printf("fetchBoth(year), later      %9.1f ms  (bucket sums kept)\n", bothYearMs);
    std::printf("fetchBoth(day)              %9.1f ms  (%lld points, both columns)\n", bothDayMs,
                qlonglong(dayPoints));
    std::printf("sqlite3 shell, start only   %9.1f ms\n", shellStartMs);
    std::printf("sqlite3 shell, 10 buckets   %9.1f ms  (%.1f ms without start-up)\n", shellBucketsMs,
                shellQueriesMs);
    std::printf("sqlite3 shell, DISTINCT     %9.1f ms  (plain SELECT DISTINCT name, for comparison)\n",
                shellDistinctMs - shellStartMs);
    std::printf("fetchAll / shell buckets    %9.2f     (target <= 1.5)\n", fetchAllMs / shellQueriesMs);
    return 0;
}
