#pragma once

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

// Which palette colour each sensor draws in: the same rule as the web
// dashboard's, so a sensor has one colour on the desktop and in the browser.
//
// A name's own slot is a hash of its text, so it does not depend on which
// other sensors exist. Over the names of the whole history (which a sensor
// that falls silent keeps), taken in code-point order, a name whose slot an
// earlier name holds takes the next free one while free ones are left: ten
// sensors get ten colours, and a colour changes only for a name that
// shared its slot with a sensor that was renamed.
class ChartPaletteAssignment
{
public:
    // The palette slot a name hashes to (32-bit FNV-1a of its UTF-8 bytes).
    static int ownSlot(const QString &name);

    // Assigns the slots for this set of names, replacing an earlier assignment.
    void assign(const QStringList &historyNames);
    // The colour of a name: its assigned slot, or for a name outside the
    // assigned set its own slot.
    QColor colorOf(const QString &name) const;
    int slotOf(const QString &name) const;

private:
    QHash<QString, int> m_slots;
};
