/*
 * Pure helpers for a chart card's scales: the ends of the value axis, the average, the time window
 * of each range, lookups over points, and two reshapers of a line's points. thinned reduces a
 * dense line to the extremes of each x-bucket. smoothed turns a polyline into a centripetal
 * Catmull-Rom curve that is sampled into short straight pieces measured in plot pixels. No
 * function keeps state; each result comes only from its arguments and the clock value passed in.
 */
#include "desktop/graphs/ChartCardScale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ChartCardScale {

double minValue(const QList<double> &values)
{
    if (values.isEmpty())
        return -20;
    // The axis leaves 20 units below the lowest value; for example, the values {50, 80} give 30.
    return *std::min_element(values.begin(), values.end()) - 20;
}

double maxValue(const QList<double> &values)
{
    if (values.isEmpty())
        return 101;
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    // The highest value stays clear of the plot's top edge: at least
    // topHeadroom of the axis lies above it (the average's label needs the
    // room), and never less than one unit.
    constexpr double topHeadroom = 0.15;
    // below is the distance from the axis bottom to the highest value. Solving headroom / (below +
    // headroom) = 0.15 gives headroom = below * 0.15 / 0.85. For {50, 80}, below is 80 - 30 = 50,
    // the headroom is about 8.8, and the top is about 88.8.
    const double below = *highest - (*lowest - 20);
    return *highest + std::max(1.0, below * topHeadroom / (1 - topHeadroom));
}

std::optional<double> average(const QList<double> &values)
{
    if (values.isEmpty())
        return std::nullopt;
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum / double(values.size());
}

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
        // calendarBounds is dereferenced without a check, so it must return bounds for today and
        // yesterday. For today the earliest point is ignored, so the whole calendar day is shown.
        const auto bounds = TimeRanges::calendarBounds(range, now);
        lower = bounds->first;
        upper = bounds->second;
    } else if (range == TimeRange::yesterday) {
        const auto bounds = TimeRanges::calendarBounds(range, now);
        // Yesterday's axis starts no earlier than the first point, so a history that begins
        // partway through the day is not padded with empty time.
        lower = earliest ? std::max(bounds->first, *earliest) : bounds->first;
        upper = bounds->second;
    } else {
        const QDateTime start = now.addSecs(-lookBackSeconds(range));
        lower = earliest ? std::max(start, *earliest) : start;
        upper = now;
    }
    // An earliest point after the upper end would reverse the domain. In that case the domain
    // collapses to the single instant upper.
    if (lower > upper)
        lower = upper;
    return {lower, upper};
}

std::optional<QDateTime> earliest(const QList<DataPoint> &points)
{
    std::optional<QDateTime> result;
    for (const DataPoint &point : points) {
        // The strict comparison keeps the first of several equal timestamps.
        if (!result || point.timestamp < *result)
            result = point.timestamp;
    }
    return result;
}

std::optional<DataPoint> nearestPoint(const QList<DataPoint> &points, const QDateTime &moment)
{
    std::optional<DataPoint> best;
    qint64 bestDistance = 0;
    for (const DataPoint &point : points) {
        // msecsTo is signed, so its absolute value is taken to measure distance on either side of
        // the moment.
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

QList<QPointF> thinned(const QList<QPointF> &xy, int buckets)
{
    // Each bucket yields at most two points, so a list no longer than twice the bucket count would
    // not get shorter.
    if (buckets < 1 || xy.size() <= 2 * qsizetype(buckets))
        return xy;
    const double first = xy.first().x();
    const double span = xy.last().x() - first;
    // Writing the test as !(span > 0) also rejects a NaN span.
    if (!(span > 0))
        return xy;
    QList<QPointF> kept;
    kept.reserve(2 * buckets + 2);
    qsizetype start = 0;
    while (start < xy.size()) {
        // The bucket index is the point's share of the x span times the bucket count. The last
        // point has a share of 1 and is clamped into the last bucket: with 4 buckets over x from 0
        // to 100, x = 30 gives bucket 1 and x = 100 gives 4, clamped to 3. Because x ascends, each
        // bucket is one contiguous run of points.
        const int bucket = std::min(buckets - 1, int((xy[start].x() - first) / span * buckets));
        qsizetype low = start;
        qsizetype high = start;
        qsizetype end = start + 1;
        // The loop extends the run while the points stay in the same bucket and tracks the lowest
        // and highest y. When values tie, the earliest point is kept.
        for (;
             end < xy.size() && std::min(buckets - 1, int((xy[end].x() - first) / span * buckets)) == bucket;
             ++end) {
            if (xy[end].y() < xy[low].y())
                low = end;
            if (xy[end].y() > xy[high].y())
                high = end;
        }
        // The two extremes are emitted in index order, so x still ascends in the result.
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

QList<QPointF> smoothed(const QList<QPointF> &xy, const QRectF &shown, const QSizeF &plot, double piecePixels)
{
    const double sx = plot.width() / shown.width();
    const double sy = plot.height() / shown.height();
    if (xy.size() < 3 || !(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)
        || !(piecePixels > 0))
        return xy;
    // Curved strokes cost the painter many times what straight pieces do, so
    // the curve is cut into pieces here, on the plot's own scale (where the
    // spline's spacing is measured too), and drawn as a straight line.
    const QPointF origin = xy.first();
    // Positions are measured in pixels relative to the first point, so the spline's knot spacing
    // and the piece lengths follow what is drawn. The sign of y does not matter here, because only
    // distances are used.
    const auto toPlot = [&](const QPointF &p) {
        return QPointF((p.x() - origin.x()) * sx, (p.y() - origin.y()) * sy);
    };
    const auto fromPlot = [&](const QPointF &p) {
        return QPointF(origin.x() + p.x() / sx, origin.y() + p.y() / sy);
    };
    const auto length = [](const QPointF &d) { return std::hypot(d.x(), d.y()); };

    QList<QPointF> out;
    out.reserve(xy.size() * 4);
    out.append(xy.first());
    for (qsizetype i = 0; i + 1 < xy.size(); ++i) {
        const QPointF p1 = toPlot(xy[i]);
        const QPointF p2 = toPlot(xy[i + 1]);
        const double d12 = length(p2 - p1);
        // Coincident points give a zero-length segment. The next point is copied without building
        // a curve, which also avoids dividing by zero below.
        if (!(d12 > 1e-9)) {
            out.append(xy[i + 1]);
            continue;
        }
        // The ends, and neighbours on top of a point, continue the segment
        // straight on.
        QPointF p0 = i > 0 ? toPlot(xy[i - 1]) : 2 * p1 - p2;
        QPointF p3 = i + 2 < xy.size() ? toPlot(xy[i + 2]) : 2 * p2 - p1;
        if (!(length(p1 - p0) > 1e-9))
            p0 = 2 * p1 - p2;
        if (!(length(p3 - p2) > 1e-9))
            p3 = 2 * p2 - p1;
        // The centripetal form (alpha 0.5) spaces the knots by the square root of each chord
        // length.
        const double t01 = std::sqrt(length(p1 - p0));
        const double t12 = std::sqrt(d12);
        const double t23 = std::sqrt(length(p3 - p2));
        // The tangents at both ends of the segment, scaled to it.
        const QPointF m1 = ((p1 - p0) / t01 - (p2 - p0) / (t01 + t12) + (p2 - p1) / t12) * t12;
        const QPointF m2 = ((p2 - p1) / t12 - (p3 - p1) / (t12 + t23) + (p3 - p2) / t23) * t12;
        const QPointF c1 = p1 + m1 / 3;
        const QPointF c2 = p2 - m2 / 3;
        // A segment wholly left or right of the plot is not seen: one piece.
        const double left = (shown.left() - origin.x()) * sx;
        const double right = (shown.right() - origin.x()) * sx;
        const auto [lowX, highX] = std::minmax({p1.x(), c1.x(), c2.x(), p2.x()});
        // The length of the control polygon bounds the curve's length, so pieces come out at about
        // piecePixels each, capped at 64 per segment. For example, around = 20 with piecePixels =
        // 3 gives ceil(6.67) = 7 pieces, which means 6 interior samples.
        const double around = length(c1 - p1) + length(c2 - c1) + length(p2 - c2);
        const int pieces =
            highX < left || lowX > right ? 1 : std::clamp(int(std::ceil(around / piecePixels)), 1, 64);
        for (int k = 1; k < pieces; ++k) {
            const double t = double(k) / pieces;
            const double u = 1 - t;
            // This is the cubic Bezier in Bernstein form, evaluated at t.
            const QPointF at = u * u * u * p1 + 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t * p2;
            out.append(fromPlot(at));
        }
        // The segment ends on the input point itself rather than on the evaluated curve, so every
        // original point stays exact.
        out.append(xy[i + 1]);
    }
    return out;
}

} // namespace ChartCardScale
