#pragma once

#include <QDate>
#include <QDateTime>

// Local calendar days in the user's time zone.
namespace LocalDay {

// The first moment of `day` in local time. Where the clocks go back across
// midnight (America/Havana in November) the day has two midnights, and
// QDate::startOfDay() answers the second; the day starts at the first.
// Where midnight is skipped, the day starts at its first valid time.
QDateTime firstMoment(const QDate &day);

} // namespace LocalDay
