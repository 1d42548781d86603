/*
 * Lists the history ranges with their labels and maps labels back to ranges. Only "today" and
 * "yesterday" get calendar bounds, both computed in local time.
 */
#include "model/HistorySeries.h"

#include "model/LocalDay.h"

namespace TimeRanges {

QList<TimeRange> all()
{
    return {TimeRange::hour, TimeRange::sixHours, TimeRange::today, TimeRange::yesterday,
            TimeRange::day,  TimeRange::month,    TimeRange::year};
}

QString label(TimeRange range)
{
    switch (range) {
    case TimeRange::hour:
        return QStringLiteral("1 Hour");
    case TimeRange::sixHours:
        return QStringLiteral("6 Hours");
    case TimeRange::today:
        return QStringLiteral("Today");
    case TimeRange::yesterday:
        return QStringLiteral("Yesterday");
    case TimeRange::day:
        return QStringLiteral("1 Day");
    case TimeRange::month:
        return QStringLiteral("1 Month");
    case TimeRange::year:
        return QStringLiteral("1 Year");
    }
    // Reached only for a value outside the enum, which gets an empty label.
    return {};
}

std::optional<TimeRange> fromLabel(const QString &text)
{
    // The comparison is exact and case-sensitive, so "1 hour" matches no range.
    for (TimeRange range : all()) {
        if (label(range) == text)
            return range;
    }
    return std::nullopt;
}

std::optional<std::pair<QDateTime, QDateTime>> calendarBounds(TimeRange range, const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    // Where a day has two midnights, firstMoment gives the first one, so that day's window covers
    // it whole.
    const QDateTime startOfToday = LocalDay::firstMoment(local.date());
    switch (range) {
    case TimeRange::today:
        return std::pair{startOfToday, local};
    case TimeRange::yesterday:
        return std::pair{LocalDay::firstMoment(local.date().addDays(-1)), startOfToday};
    // The rolling ranges have no calendar bounds; the caller works out their windows itself.
    default:
        return std::nullopt;
    }
}

} // namespace TimeRanges
