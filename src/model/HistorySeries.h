#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// The values a reading-history read gives back, for everything that shows
// or sends a series without touching the database itself.

// One point of a series: a stored reading, or the mean of a bucket (then
// `timestamp` is the bucket's start).
struct DataPoint
{
    QDateTime timestamp; // UTC, whole seconds
    double value = 0;

    bool operator==(const DataPoint &) const = default;
};
// A series of a day at 100 sensors grows to hundreds of thousands of points:
// moved as bytes when its list grows, not one by one.
Q_DECLARE_TYPEINFO(DataPoint, Q_RELOCATABLE_TYPE);

// The window a series covers, in declaration order.
enum class TimeRange { hour, sixHours, today, yesterday, day, month, year };

// Both columns' series of one range, keyed by display name.
struct SeriesPair
{
    QHash<QString, QList<DataPoint>> temperature;
    QHash<QString, QList<DataPoint>> humidity;
};

namespace TimeRanges {

// Every range in declaration order.
QList<TimeRange> all();
// "1 Hour", "6 Hours", "Today", "Yesterday", "1 Day", "1 Month", "1 Year".
QString label(TimeRange range);
// The range with that label exactly; none for any other text.
[[nodiscard]] std::optional<TimeRange> fromLabel(const QString &label);

// (start, end) of `today` (start of the local day containing `now`, `now`)
// and of `yesterday` (start of the previous local day, start of the day
// containing `now`; 23 or 25 hours across a daylight-saving change), in the
// process's local time zone. None for every other range.
std::optional<std::pair<QDateTime, QDateTime>> calendarBounds(
    TimeRange range, const QDateTime &now = QDateTime::currentDateTime());

} // namespace TimeRanges
