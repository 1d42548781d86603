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

} // namespace ChartCardTimeAxis
