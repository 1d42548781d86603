#pragma once

#include "desktop/graphs/ChartCardScale.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The time axis of a history chart card: the label format of each range and
// the instants that carry a grid line and a label.
namespace ChartCardTimeAxis {

// The ICU skeleton of the labels: hour and minute for `hour` and
// `sixHours` ("3:45 PM"), the hour for the day ranges ("3 PM"), month and day
// for `month` ("Jan 5"), the month for `year` ("Jan").
QString skeleton(ChartCardScale::TimeRange range);

// About `desiredCount` marks inside the domain (both ends included), at
// round local times that suit the range's label format.
QList<QDateTime> marks(ChartCardScale::TimeRange range, const ChartCardScale::TimeDomain &domain,
                       int desiredCount = 6);

// What the axis shows: a label format (an ICU skeleton) and the instants it
// labels, all after the domain's lower end.
struct Labels
{
    QString skeleton;
    QList<QDateTime> marks;
};

// The range's own format and marks when they put at least two labels on the
// domain; otherwise those of the next finer format that does (hours, then
// minutes, then seconds), so a history shorter than its range still says
// when it was taken: 20 minutes under "1 Day" are labelled by the minute.
Labels labels(ChartCardScale::TimeRange range, const ChartCardScale::TimeDomain &domain,
              int desiredCount = 6);

} // namespace ChartCardTimeAxis
