// Drives the all-sensors graph window through every range and through
// reloads over a year of minute readings from ten sensors, and measures what
// a user feels: the longest time the main thread does not answer, and the
// time from a click on a range to the chart painted with its series.
#include "YearOfReadings.h"
#include "desktop/graphs/AllSensorsGraphWindow.h"
#include "desktop/graphs/MultiSensorGraphCard.h"
#include "desktop/graphs/TimeRangePicker.h"
#include "platform/Diagnostics.h"
#include "platform/QtScheduler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QChartView>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaEnum>
#include <QThread>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using TimeRange = SensorDatabase::TimeRange;

const QStringList kNames{
    QStringLiteral("Attic"),        QStringLiteral("Basement"),    QStringLiteral("Bedroom"),
    QStringLiteral("Den & Office"), QStringLiteral("Garage"),      QStringLiteral("Guest Room"),
    QStringLiteral("Kitchen"),      QStringLiteral("Living Room"), QStringLiteral("Nursery"),
    QStringLiteral("Porch"),
};

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What the main thread ran since the monitor's last tick: each event it
// handled at the top level, and each step the benchmark ran itself (a click),
// with how long it took.
class MainThreadLog
{
public:
    static MainThreadLog &instance()
    {
        static MainThreadLog log;
        return log;
    }
    void add(const QString &what, qint64 ns) { m_entries.append({what, ns}); }
    void clear() { m_entries.clear(); }
    // The longest few entries, longest first ("Paint on QWidget 12.3 ms, ...").
    QString longest() const
    {
        QList<std::pair<QString, qint64>> entries = m_entries;
        std::sort(entries.begin(), entries.end(),
                  [](const auto &a, const auto &b) { return a.second > b.second; });
        QStringList parts;
        for (qsizetype i = 0; i < std::min<qsizetype>(entries.size(), 4); ++i)
            parts.append(QStringLiteral("%1 %2 ms")
                             .arg(entries[i].first)
                             .arg(double(entries[i].second) / 1e6, 0, 'f', 1));
        return parts.join(QStringLiteral(", "));
    }

private:
    QList<std::pair<QString, qint64>> m_entries;
};

// Times each event the main thread handles at the top level, for the log.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        const QEvent::Type type = event->type();
        // (the receiver of a deferred delete is gone afterwards)
        const char *receiverClass = receiver->metaObject()->className();
        QElapsedTimer clock;
        clock.start();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        // The monitor's own tick is not work.
        if (type != QEvent::Timer)
            MainThreadLog::instance().add(
                QStringLiteral("%1 on %2")
                    .arg(QString::fromLatin1(QMetaEnum::fromType<QEvent::Type>().valueToKey(type)),
                         QString::fromLatin1(receiverClass)),
                clock.nsecsElapsed());
        return handled;
    }

private:
    int m_depth = 0;
};

// A stall: how long the main thread did not answer, and how much of that
// time it spent on the processor (the rest it waited for one: on a loaded
// machine the two differ), and the longest things it ran meanwhile.
struct Stall
{
    double wallMs = 0;
    double cpuMs = 0;
    QString longest;
};

// Ticks every millisecond on the main thread; the longest gap between two
// ticks is the longest time the main thread was busy.
class StallMonitor : public QObject
{
public:
    StallMonitor()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            if (now - m_last > m_longest.first) {
                m_longest = {now - m_last, cpu - m_lastCpu};
                m_longestRan = MainThreadLog::instance().longest();
            }
            MainThreadLog::instance().clear();
            m_last = now;
            m_lastCpu = cpu;
        });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_lastCpu = threadCpuNs();
        m_longest = {};
        m_timer.start();
    }
    // The longest gap since start() or the last call.
    Stall takeLongest()
    {
        const Stall longest{double(m_longest.first) / 1e6, double(m_longest.second) / 1e6, m_longestRan};
        m_longest = {};
        m_longestRan.clear();
        return longest;
    }
    double takeLongestMs() { return takeLongest().wallMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    std::pair<qint64, qint64> m_longest;
    QString m_longestRan;
};

Stall longer(Stall a, Stall b)
{
    return a.wallMs >= b.wallMs ? a : b;
}

// Waits until `window` applied its next read and the temperature chart was
// painted after it; returns the ms from `clock` start to that paint.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(AllSensorsGraphWindow &window)
        : m_window(window)
    {
        window.temperatureCard()->chartView()->viewport()->installEventFilter(this);
        connect(&window, &GraphWindowBase::seriesApplied, this, [this] { m_applied = true; });
    }
    double run(const std::function<void()> &action)
    {
        m_applied = false;
        m_paintedMs = -1;
        QEventLoop loop;
        m_loop = &loop;
        m_clock.start();
        action();
        MainThreadLog::instance().add(QStringLiteral("click"), m_clock.nsecsElapsed());
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        m_loop = nullptr;
        return m_paintedMs;
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_applied && m_loop && m_paintedMs < 0) {
            // Stop the clock once this paint has been handled.
            QTimer::singleShot(0, this, [this] {
                if (m_paintedMs < 0 && m_loop) {
                    m_paintedMs = double(m_clock.nsecsElapsed()) / 1e6;
                    m_loop->quit();
                }
            });
        }
        return false;
    }

private:
    AllSensorsGraphWindow &m_window;
    QElapsedTimer m_clock;
    QEventLoop *m_loop = nullptr;
    bool m_applied = false;
    double m_paintedMs = -1;
};

void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    TimedApplication app(argc, argv);
    Diagnostics::setSink([](const QString &) {});
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("graphs_bench.sqlite");
    const int rounds = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;

    QElapsedTimer generation;
    generation.start();
    if (YearOfReadings::ensure(path, kNames))
        std::printf("generated %lld rows in %.1f s\n", qlonglong(kNames.size()) * YearOfReadings::kMinutes,
                    double(generation.elapsed()) / 1000);

    SensorDatabase database(path);
    QtScheduler scheduler;
    AllSensorsGraphWindow window(database, scheduler);
    window.resize(560, 680);
    PaintWatch watch(window);
    StallMonitor monitor;

    // The window opens on "1 Day"; the monitor covers everything after the show.
    monitor.start();
    const double openMs = watch.run([&] { window.show(); });
    const Stall openStall = monitor.takeLongest();
    idle(200);
    monitor.takeLongestMs();

    const double coldYearMs = watch.run([&] { window.picker()->segment(TimeRange::year)->click(); });
    const Stall coldYearStall = monitor.takeLongest();
    idle(200);

    std::vector<double> warmYear;
    Stall switchStall;
    Stall reloadStall;
    std::vector<double> rangeMs[7];
    Stall rangeStall[7];
    for (int round = 0; round < rounds; ++round) {
        for (TimeRange range : SensorDatabase::allTimeRanges()) {
            idle(50);
            monitor.takeLongestMs();
            const double ms = watch.run([&] { window.picker()->segment(range)->click(); });
            const Stall stall = monitor.takeLongest();
            switchStall = longer(switchStall, stall);
            rangeStall[int(range)] = longer(rangeStall[int(range)], stall);
            rangeMs[int(range)].push_back(ms);
            if (range == TimeRange::year)
                warmYear.push_back(ms);
            idle(50);
            monitor.takeLongestMs();
            // What the 60-second tick does.
            watch.run([&] { window.reloadNow(); });
            reloadStall = longer(reloadStall, monitor.takeLongest());
        }
    }

    if (qEnvironmentVariableIsSet("GRAPHS_BENCH_PROBE")) {
        for (TimeRange range : {TimeRange::day, TimeRange::month, TimeRange::year}) {
            watch.run([&] { window.picker()->segment(range)->click(); });
            QElapsedTimer t;
            t.start();
            window.temperatureCard()->redraw();
            const double redrawMs = double(t.nsecsElapsed()) / 1e6;
            t.restart();
            window.temperatureCard()->chartView()->grab();
            const double paintMs = double(t.nsecsElapsed()) / 1e6;
            t.restart();
            window.grab();
            std::printf("probe %s: card redraw %.1f ms, chart paint %.1f ms, window paint %.1f ms\n",
                        qPrintable(SensorDatabase::label(range)), redrawMs, paintMs,
                        double(t.nsecsElapsed()) / 1e6);
        }
    }
    std::printf("sensors %lld, rows %lld, window %dx%d, platform %s\n", qlonglong(kNames.size()),
                qlonglong(kNames.size()) * YearOfReadings::kMinutes, window.width(), window.height(),
                qPrintable(QGuiApplication::platformName()));
    std::printf(
        "open on \"1 Day\": painted after %8.1f ms, longest stall %6.1f ms (%.1f ms on the processor)\n",
        openMs, openStall.wallMs, openStall.cpuMs);
    std::printf(
        "first \"1 Year\":  painted after %8.1f ms, longest stall %6.1f ms (%.1f ms on the processor)\n",
        coldYearMs, coldYearStall.wallMs, coldYearStall.cpuMs);
    for (TimeRange range : SensorDatabase::allTimeRanges()) {
        const auto &times = rangeMs[int(range)];
        std::printf(
            "  %-10s click to paint: median %7.1f ms, max %7.1f ms; longest stall %6.1f ms (%.1f ms on "
            "the processor)\n",
            qPrintable(SensorDatabase::label(range)), median(times),
            *std::max_element(times.begin(), times.end()), rangeStall[int(range)].wallMs,
            rangeStall[int(range)].cpuMs);
        std::printf("             in it: %s\n", qPrintable(rangeStall[int(range)].longest));
    }
    std::printf("warm \"1 Year\" click to paint: median %.1f ms, max %.1f ms (target < 200 ms)\n",
                median(warmYear), *std::max_element(warmYear.begin(), warmYear.end()));
    std::printf("longest main-thread stall (target < 50 ms):\n"
                "  switching ranges %6.1f ms (%.1f ms of it on the processor)\n"
                "  reloading        %6.1f ms (%.1f ms of it on the processor)\n",
                switchStall.wallMs, switchStall.cpuMs, reloadStall.wallMs, reloadStall.cpuMs);
    std::printf("  in the longest reload: %s\n", qPrintable(reloadStall.longest));
    return 0;
}
