/*
 * Gives each sensor name a palette slot. The base slot is a hash of the name's UTF-8 bytes, modulo
 * the palette size. assign probes linearly over the sorted names, so collisions get distinct slots
 * while free ones remain, and keeps the result in m_slots until the next assign.
 */
#include "desktop/graphs/ChartPaletteAssignment.h"

#include "desktop/graphs/ChartPalette.h"
#include "desktop/widgets/CodePointOrder.h"

#include <QSet>

int ChartPaletteAssignment::ownSlot(const QString &name)
{
    quint32 hash = 2166136261u;
    for (const char byte : name.toUtf8()) {
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return int(hash % quint32(ChartPalette::categorical().size()));
}

void ChartPaletteAssignment::assign(const QStringList &historyNames)
{
    const int colors = int(ChartPalette::categorical().size());
    m_slots.clear();
    QSet<int> taken;
    // Sorting makes the result independent of input order; a repeated name keeps the slot it got
    // first.
    for (const QString &name : CodePointOrder::sorted(historyNames)) {
        if (m_slots.contains(name))
            continue;
        int slot = ownSlot(name);
        // With 10 colours, a name whose own slot is 3 while 3 and 4 are taken gets 5. Once all 10
        // are taken, later names keep their own slot and share it.
        if (taken.size() < colors) {
            while (taken.contains(slot))
                slot = (slot + 1) % colors;
            taken.insert(slot);
        }
        m_slots.insert(name, slot);
    }
}

int ChartPaletteAssignment::slotOf(const QString &name) const
{
    return m_slots.value(name, ownSlot(name));
}

QColor ChartPaletteAssignment::colorOf(const QString &name) const
{
    return ChartPalette::categorical(slotOf(name));
}
