#include "desktop/graphs/ChartPaletteAssignment.h"

#include "desktop/graphs/ChartPalette.h"
#include "desktop/widgets/CodePointOrder.h"

#include <algorithm>

void ChartPaletteAssignment::bind(const QStringList &names)
{
    if (m_uses.isEmpty())
        m_uses.fill(0, ChartPalette::categorical().size());
    for (const QString &name : CodePointOrder::sorted(names)) {
        if (m_index.contains(name))
            continue;
        const auto least = std::min_element(m_uses.begin(), m_uses.end());
        const qsizetype index = least - m_uses.begin();
        ++*least;
        m_index.insert(name, index);
    }
}

QColor ChartPaletteAssignment::colorOf(const QString &name) const
{
    const auto it = m_index.constFind(name);
    return it == m_index.cend() ? QColor() : ChartPalette::categorical(*it);
}
