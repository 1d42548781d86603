/*
 * Chooses the labels of a history chart's time axis. Each range has its own grain: months, days,
 * hours or minutes. A step table for each grain gives the smallest round step that spreads the
 * domain over about the desired number of marks. clockMarks, dayMarks or monthMarks then lay those
 * steps from local midnights or month starts inside the domain. labels falls back to finer grains
 * while a grain leaves fewer than two marks after the domain's start.
 */
#include "desktop/graphs/ChartCardTimeAxis.h"

#include "model/LocalDay.h"

#include <array>

namespace ChartCardTimeAxis {

using TimeRange = ChartCardScale::TimeRange;

namespace {

// Marks every `step` seconds of local wall-clock time, counted from local midnight.
// Each local instant costs the C library a look at the zone file, so only
// the marks inside the domain are made: a one-minute domain labelled by the
// second would otherwise walk every second step of its whole day.
QList<QDateTime> clockMarks(const ChartCardScale::TimeDomain &domain, qint64 step)
{
    QList<QDateTime> result;
    const qint64 firstMs = domain.first.toMSecsSinceEpoch();
    QDate day = domain.first.toLocalTime().date();
    for (QDateTime midnight = LocalDay::firstMoment(day); midnight <= domain.second;
         day = day.addDays(1), midnight = LocalDay::firstMoment(day)) {
        // firstStep rounds the time already into the day up to a whole step, so that marks begin
        // at or after the domain's start; later days start at offset 0. For example, with a step
        // of 3600 s and a domain starting at 02:30, the 9000 s into the day give firstStep 3, so
        // the first mark is 03:00.
        const qint64 intoDayMs = firstMs - midnight.toMSecsSinceEpoch();
        const qint64 firstStep = intoDayMs > 0 ? (intoDayMs + step * 1000 - 1) / (step * 1000) : 0;
        for (qint64 offset = firstStep * step; offset < 86400; offset += step) {
            const QDateTime mark = midnight.addSecs(offset);
            // The date check stops at the end of a local day shorter than 86400 s, so marks do not
            // spill into the next day, whose own midnight starts the walk again.
            if (mark > domain.second || mark.date() != day)
                break;
            result.append(mark);
        }
    }
    return result;
}

QList<QDateTime> dayMarks(const ChartCardScale::TimeDomain &domain, int stepDays)
{
    QList<QDateTime> result;
    QDate day = domain.first.toLocalTime().date();
    // Day marks start at the first local midnight at or after the domain's start. From there they
    // advance stepDays at a time, without aligning to the calendar.
    if (LocalDay::firstMoment(day) < domain.first)
        day = day.addDays(1);
    for (; LocalDay::firstMoment(day) <= domain.second; day = day.addDays(stepDays))
        result.append(LocalDay::firstMoment(day));
    return result;
}

QList<QDateTime> monthMarks(const ChartCardScale::TimeDomain &domain, int stepMonths)
{
    QList<QDateTime> result;
    const QDate first = domain.first.toLocalTime().date();
    QDate month(first.year(), first.month(), 1);
    for (; LocalDay::firstMoment(month) <= domain.second; month = month.addMonths(1)) {
        // Only months whose number minus one is a multiple of the step are marked, so the steps
        // align to the calendar year; a step of 3 marks Jan, Apr, Jul and Oct. The starting month
        // is skipped if it began before the domain.
        if ((month.month() - 1) % stepMonths == 0 && LocalDay::firstMoment(month) >= domain.first)
            result.append(LocalDay::firstMoment(month));
    }
    return result;
}

} // namespace

namespace {

// How finely the axis labels time, from the coarsest.
enum class Grain { months, days, hours, minutes, seconds };

Grain ownGrain(TimeRange range)
{
    switch (range) {
    case TimeRange::year:
        return Grain::months;
    case TimeRange::month:
        return Grain::days;
    case TimeRange::today:
    case TimeRange::yesterday:
    case TimeRange::day:
        return Grain::hours;
    case TimeRange::hour:
    case TimeRange::sixHours:
        return Grain::minutes;
    }
    return Grain::minutes;
}

QString skeletonOf(Grain grain)
{
    switch (grain) {
    case Grain::months:
        return QStringLiteral("MMM");
    case Grain::days:
        return QStringLiteral("MMMd");
    case Grain::hours:
        return QStringLiteral("j");
    case Grain::minutes:
        return QStringLiteral("jm");
    case Grain::seconds:
        return QStringLiteral("jms");
    }
    return QStringLiteral("jm");
}

// The first step of `steps` that is at least `wanted`, else the last.
template <typename Steps>
auto stepFor(const Steps &steps, double wanted, double unit)
{
    // The step is the first whose length reaches the wanted spacing; for example, wanting 5000 s
    // on the hour grain picks 7200.
    for (auto candidate : steps) {
        if (double(candidate) * unit >= wanted)
            return candidate;
    }
    return steps.back();
}

QList<QDateTime> marksOf(Grain grain, const ChartCardScale::TimeDomain &domain, double wanted)
{
    switch (grain) {
    case Grain::seconds: {
        static constexpr std::array<qint64, 7> steps{1, 2, 5, 10, 15, 30, 60};
        return clockMarks(domain, stepFor(steps, wanted, 1));
    }
    case Grain::minutes: {
        static constexpr std::array<qint64, 13> steps{60,   120,   300,   600,   900,   1800, 3600,
                                                      7200, 10800, 14400, 21600, 43200, 86400};
        return clockMarks(domain, stepFor(steps, wanted, 1));
    }
    case Grain::hours: {
        static constexpr std::array<qint64, 7> steps{3600, 7200, 10800, 14400, 21600, 43200, 86400};
        return clockMarks(domain, stepFor(steps, wanted, 1));
    }
    case Grain::days: {
        static constexpr std::array<int, 6> steps{1, 2, 3, 5, 7, 14};
        return dayMarks(domain, stepFor(steps, wanted, 86400));
    }
    case Grain::months: {
        static constexpr std::array<int, 4> steps{1, 2, 3, 6};
        // A month is counted as 30 days when the step is chosen.
        return monthMarks(domain, stepFor(steps, wanted, 30 * 86400));
    }
    }
    return {};
}

} // namespace

QString skeleton(TimeRange range)
{
    return skeletonOf(ownGrain(range));
}

QList<QDateTime> marks(TimeRange range, const ChartCardScale::TimeDomain &domain, int desiredCount)
{
    const qint64 span = domain.first.secsTo(domain.second);
    // An empty or reversed domain gets a single mark at its start.
    if (span <= 0)
        return {domain.first};
    // The wanted spacing is the domain's seconds per mark. For example, a one-day domain with 6
    // marks wants 14400 s, which selects the 4-hour step on the hours grain.
    return marksOf(ownGrain(range), domain, double(span) / std::max(desiredCount, 1));
}

Labels labels(TimeRange range, const ChartCardScale::TimeDomain &domain, int desiredCount)
{
    const double span = double(domain.first.msecsTo(domain.second)) / 1000;
    const double wanted = span / std::max(desiredCount, 1);
    Labels result;
    // The grains run from the range's own grain toward seconds. The loop stops at the first grain
    // that gives two marks; otherwise the result for seconds is left in place.
    for (int grain = int(ownGrain(range)); grain <= int(Grain::seconds); ++grain) {
        result.skeleton = skeletonOf(Grain(grain));
        result.marks.clear();
        if (span > 0) {
            for (const QDateTime &mark : marksOf(Grain(grain), domain, wanted)) {
                // A mark exactly at the domain's start is dropped, so only marks strictly after
                // the start count toward the two.
                if (mark > domain.first)
                    result.marks.append(mark);
            }
        }
        if (result.marks.size() >= 2)
            break;
    }
    return result;
}

} // namespace ChartCardTimeAxis
