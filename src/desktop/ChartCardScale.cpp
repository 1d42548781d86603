/*
 * Helpers that turn reading series into chart scales: padded axis bounds, a mean, the visible time
 * window, the point nearest a moment, and a thinned polyline. valuesOf and finitePoints prepare
 * input for the value helpers. earliest supplies the lower limit that timeDomain clamps to, and
 * nearestPoint serves selections. thinned works on points already mapped to x/y.
 */
#include "desktop/ChartCardScale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ChartCardScale {

// Pads the lowest value by 20; with no values the axis starts at -20, and {10, 30} gives -10.
double minValue(const QList<double> &values)
{
    if (values.isEmpty())
        return -20;
    return *std::min_element(values.begin(), values.end()) - 20;
}

// Pads the highest value by 1; with no values it returns 101, and {10, 30} gives 31.
double maxValue(const QList<double> &values)
{
    if (values.isEmpty())
        return 101;
    return *std::max_element(values.begin(), values.end()) + 1;
}

// An empty list yields no value instead of dividing by zero.
std::optional<double> average(const QList<double> &values)
{
    if (values.isEmpty())
        return std::nullopt;
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum / double(values.size());
}

// Fixed look-back per rolling range; today and yesterday return 0 because timeDomain takes their
// bounds from the calendar instead.
qint64 lookBackSeconds(TimeRange range)
{
    switch (range) {
    case TimeRange::hour:
        return 3600;
    case TimeRange::sixHours:
        return 21600;
    case TimeRange::day:
        return 86400;
    case TimeRange::month:
        return 2592000;
    case TimeRange::year:
        return 31536000;
    case TimeRange::today:
    case TimeRange::yesterday:
        break;
    }
    return 0;
}

TimeDomain timeDomain(TimeRange range, const std::optional<QDateTime> &earliest, const QDateTime &now)
{
    QDateTime lower;
    QDateTime upper;
    if (range == TimeRange::today) {
        const auto bounds = SensorDatabase::calendarBounds(range, now);
        lower = bounds->first;
        upper = bounds->second;
    } else if (range == TimeRange::yesterday) {
        const auto bounds = SensorDatabase::calendarBounds(range, now);
        // Yesterday starts no earlier than the first reading; today keeps its calendar bounds
        // unclamped.
        lower = earliest ? std::max(bounds->first, *earliest) : bounds->first;
        upper = bounds->second;
    } else {
        // Rolling ranges look back from now but start no earlier than the first reading: one hour
        // with now at 12:00 and data from 11:30 gives 11:30 to 12:00.
        const QDateTime start = now.addSecs(-lookBackSeconds(range));
        lower = earliest ? std::max(start, *earliest) : start;
        upper = now;
    }
    // A first reading after the upper bound collapses the window to the single instant upper,
    // instead of letting it run backwards.
    if (lower > upper)
        lower = upper;
    return {lower, upper};
}

std::optional<QDateTime> earliest(const QList<DataPoint> &points)
{
    std::optional<QDateTime> result;
    for (const DataPoint &point : points) {
        if (!result || point.timestamp < *result)
            result = point.timestamp;
    }
    return result;
}

// Distance is absolute milliseconds on either side of the moment; on a tie the earlier point in
// list order wins, since only a strictly smaller distance replaces it.
std::optional<DataPoint> nearestPoint(const QList<DataPoint> &points, const QDateTime &moment)
{
    std::optional<DataPoint> best;
    qint64 bestDistance = 0;
    for (const DataPoint &point : points) {
        const qint64 distance = std::llabs(point.timestamp.msecsTo(moment));
        if (!best || distance < bestDistance) {
            best = point;
            bestDistance = distance;
        }
    }
    return best;
}

QList<double> valuesOf(const QList<DataPoint> &points)
{
    QList<double> values;
    values.reserve(points.size());
    for (const DataPoint &point : points)
        values.append(point.value);
    return values;
}

QList<DataPoint> finitePoints(const QList<DataPoint> &points)
{
    QList<DataPoint> finite;
    finite.reserve(points.size());
    for (const DataPoint &point : points) {
        if (std::isfinite(point.value))
            finite.append(point);
    }
    return finite;
}

// Keeps the lowest and highest y of each run of consecutive points sharing an x bucket, in x
// order, so spikes survive. With buckets 2 and six points at x 0 to 5, span 5 puts x 0 to 2 in
// bucket 0 and x 3 to 5 in bucket 1 (x 5 is clamped down from 2), keeping at most four points.
QList<QPointF> thinned(const QList<QPointF> &xy, int buckets)
{
    if (buckets < 1 || xy.size() <= 2 * qsizetype(buckets))
        return xy;
    const double first = xy.first().x();
    const double span = xy.last().x() - first;
    // The negated test also catches a NaN span, so a zero-width or undefined range is returned as
    // is.
    if (!(span > 0))
        return xy;
    QList<QPointF> kept;
    kept.reserve(2 * buckets + 2);
    qsizetype start = 0;
    while (start < xy.size()) {
        const int bucket = std::min(buckets - 1, int((xy[start].x() - first) / span * buckets));
        qsizetype low = start;
        qsizetype high = start;
        qsizetype end = start + 1;
        for (; end < xy.size() && std::min(buckets - 1, int((xy[end].x() - first) / span * buckets)) == bucket; ++end) {
            if (xy[end].y() < xy[low].y())
                low = end;
            if (xy[end].y() > xy[high].y())
                high = end;
        }
        kept.append(xy[std::min(low, high)]);
        if (low != high)
            kept.append(xy[std::max(low, high)]);
        start = end;
    }
    // The line still starts and ends where the readings do.
    if (kept.first() != xy.first())
        kept.prepend(xy.first());
    if (kept.last() != xy.last())
        kept.append(xy.last());
    return kept;
}

} // namespace ChartCardScale
