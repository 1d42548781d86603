#include "desktop/graphs/ChartCardTimeAxis.h"

#include "model/LocalDay.h"

#include <array>

namespace ChartCardTimeAxis {

using TimeRange = ChartCardScale::TimeRange;

QString skeleton(TimeRange range)
{
    switch (range) {
    case TimeRange::hour:
    case TimeRange::sixHours:
        return QStringLiteral("jm");
    case TimeRange::today:
    case TimeRange::yesterday:
    case TimeRange::day:
        return QStringLiteral("j");
    case TimeRange::month:
        return QStringLiteral("MMMd");
    case TimeRange::year:
        return QStringLiteral("MMM");
    }
    return QStringLiteral("jm");
}

namespace {

// Marks every `step` seconds of local wall-clock time, counted from local midnight.
QList<QDateTime> clockMarks(const ChartCardScale::TimeDomain &domain, qint64 step)
{
    QList<QDateTime> result;
    const QDateTime lower = domain.first.toLocalTime();
    QDate day = lower.date();
    while (LocalDay::firstMoment(day) <= domain.second) {
        const QDateTime midnight = LocalDay::firstMoment(day);
        for (qint64 offset = 0; offset < 86400; offset += step) {
            const QDateTime mark = midnight.addSecs(offset);
            if (mark.date() != day)
                break;
            if (mark >= domain.first && mark <= domain.second)
                result.append(mark);
        }
        day = day.addDays(1);
    }
    return result;
}

QList<QDateTime> dayMarks(const ChartCardScale::TimeDomain &domain, int stepDays)
{
    QList<QDateTime> result;
    QDate day = domain.first.toLocalTime().date();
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
        if ((month.month() - 1) % stepMonths == 0 && LocalDay::firstMoment(month) >= domain.first)
            result.append(LocalDay::firstMoment(month));
    }
    return result;
}

} // namespace

QList<QDateTime> marks(TimeRange range, const ChartCardScale::TimeDomain &domain, int desiredCount)
{
    const qint64 span = domain.first.secsTo(domain.second);
    if (span <= 0)
        return {domain.first};
    const double wanted = double(span) / std::max(desiredCount, 1);

    switch (range) {
    case TimeRange::hour:
    case TimeRange::sixHours:
    case TimeRange::today:
    case TimeRange::yesterday:
    case TimeRange::day: {
        const bool withMinutes = range == TimeRange::hour || range == TimeRange::sixHours;
        static constexpr std::array<qint64, 14> steps{60,   120,  300,   600,   900,   1800,  3600,
                                                      7200, 10800, 14400, 21600, 43200, 86400, 86400};
        qint64 step = 86400;
        for (qint64 candidate : steps) {
            if (!withMinutes && candidate < 3600)
                continue;
            if (double(candidate) >= wanted) {
                step = candidate;
                break;
            }
        }
        return clockMarks(domain, step);
    }
    case TimeRange::month: {
        static constexpr std::array<int, 6> steps{1, 2, 3, 5, 7, 14};
        int step = 14;
        for (int candidate : steps) {
            if (candidate * 86400.0 >= wanted) {
                step = candidate;
                break;
            }
        }
        return dayMarks(domain, step);
    }
    case TimeRange::year: {
        static constexpr std::array<int, 4> steps{1, 2, 3, 6};
        int step = 6;
        for (int candidate : steps) {
            if (candidate * 30 * 86400.0 >= wanted) {
                step = candidate;
                break;
            }
        }
        return monthMarks(domain, step);
    }
    }
    return {};
}

} // namespace ChartCardTimeAxis
