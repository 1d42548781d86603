#pragma once

#include <QString>
#include <QStringList>

// A history database holding one year of minute readings from a few
// sensors, written in time order as the hub's minute log writes them (every
// sensor each minute), ending at the current minute. Temperature and
// humidity follow a daily wave, offset per sensor.
namespace YearOfReadings {

constexpr qint64 kMinutes = 525600; // one year

// "Sensor 01", "Sensor 02", ...
QStringList numberedNames(int count);

// True when the file at `path` already holds exactly such a year for
// `names`, ending within the last hour.
bool reusable(const QString &path, const QStringList &names);

// Replaces the file at `path` with a fresh year for `names`.
void generate(const QString &path, const QStringList &names);

// generate() unless reusable(); true when it had to generate.
bool ensure(const QString &path, const QStringList &names);

} // namespace YearOfReadings
