#pragma once

#include "model/HistorySeries.h"

#include <QDateTime>
#include <QList>
#include <QPointF>
#include <QRectF>

#include <optional>
#include <utility>

// The scales a history chart card draws on, computed afresh from its points
// and the clock each time the card is drawn.
namespace ChartCardScale {

using DataPoint = ::DataPoint;
using TimeRange = ::TimeRange;

// A closed range of instants, lower never after upper.
using TimeDomain = std::pair<QDateTime, QDateTime>;

// The value axis: 20 units of room below the lowest value, and above the
// highest enough that it lies 15 % of the axis below the top (at least one
// unit), so no line runs along the plot's border; -20...101 with no values.
double minValue(const QList<double> &values);
double maxValue(const QList<double> &values);

// The arithmetic mean in list order; none for no values.
std::optional<double> average(const QList<double> &values);

// How far back a rolling range looks, in seconds (`today` and `yesterday`
// follow the calendar instead and give 0).
qint64 lookBackSeconds(TimeRange range);

// The time axis of `range` at `now`: the calendar day for `today`, from the
// later of yesterday's start and the earliest point to today's start for
// `yesterday`, and from the later of (now - look-back) and the earliest point
// to now otherwise; clamped so it is never reversed.
TimeDomain timeDomain(TimeRange range, const std::optional<QDateTime> &earliest, const QDateTime &now);

// The earliest timestamp of the points; none when there are none.
std::optional<QDateTime> earliest(const QList<DataPoint> &points);

// The point nearest to `moment`; among equally near points the first in the
// list wins. None for no points.
std::optional<DataPoint> nearestPoint(const QList<DataPoint> &points, const QDateTime &moment);

QList<double> valuesOf(const QList<DataPoint> &points);

// The points whose value is finite. One infinite or undefined reading would
// otherwise stretch the value axis to nothing and poison every average.
QList<DataPoint> finitePoints(const QList<DataPoint> &points);

// `xy` (ascending x) cut into `buckets` equal spans of x, each kept as its
// lowest and highest point in their own order (one point when they are the
// same), so no peak or dip is lost; the first and last points stay. Fewer points than twice the buckets come
// back unchanged.
QList<QPointF> thinned(const QList<QPointF> &xy, int buckets);

// The smooth curve through every point of `xy` (a centripetal Catmull-Rom
// spline, alpha 0.5, measured on the plot), as a polyline. `shown` is the
// part of the data plane the plot shows (x from left to right, y from bottom
// to top, in the units of `xy`) on `plot` pixels; where the curve passes
// through it, its pieces are at most about `piecePixels` long there. Every
// point of `xy` is on it, unchanged. Fewer than three points, or an empty
// plot or view, come back as they are.
QList<QPointF> smoothed(const QList<QPointF> &xy, const QRectF &shown, const QSizeF &plot,
                        double piecePixels = 3);

} // namespace ChartCardScale
