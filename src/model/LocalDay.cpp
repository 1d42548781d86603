#include "model/LocalDay.h"

namespace LocalDay {

QDateTime firstMoment(const QDate &day)
{
    const QDateTime start = day.startOfDay();
    if (start.addSecs(-1).date() != day)
        return start;
    // The clocks went back across midnight: search (by the second, as clocks
    // change on whole seconds) for the earliest moment whose local date is
    // `day`. No zone moves its clocks by a day, so 26 hours earlier lies on
    // an earlier date.
    qint64 before = start.toSecsSinceEpoch() - 26 * 3600;
    qint64 onDay = start.toSecsSinceEpoch();
    while (onDay - before > 1) {
        const qint64 middle = before + (onDay - before) / 2;
        if (QDateTime::fromSecsSinceEpoch(middle).date() >= day)
            onDay = middle;
        else
            before = middle;
    }
    return QDateTime::fromSecsSinceEpoch(onDay);
}

} // namespace LocalDay
