#pragma once

#include "model/SensorReading.h"

#include <QList>
#include <QString>

#include <utility>

// What the hub asks of the reading-history database.
class SensorHistory
{
public:
    virtual ~SensorHistory() = default;

    // Writes one row per listed sensor under its display name, all with the
    // current second (the hub's logging tick).
    virtual void log(const QList<SensorReading> &sensors) = 0;

    // Moves every stored row of display name `from` to `to`.
    virtual void rename(const QString &from, const QString &to) = 0;

    // A rename that cannot be cut in half: the rows move together with a
    // note of the rename (the defaults, for a history without such notes,
    // move them alone); the note stays until finishRename() or
    // revertRename() (which moves the rows back), so a start can settle a
    // rename whose settings file may not have followed.
    [[nodiscard]] virtual bool rename(const QString &from, const QString &to, QString *)
    {
        rename(from, to);
        return true;
    }
    virtual QList<std::pair<QString, QString>> pendingRenames() const { return {}; }
    [[nodiscard]] virtual bool finishRename(const QString &, const QString &, QString *) { return true; }
    [[nodiscard]] virtual bool revertRename(const QString &from, const QString &to, QString *)
    {
        rename(to, from);
        return true;
    }
    virtual bool hasHistory(const QString &) const { return false; }
};
