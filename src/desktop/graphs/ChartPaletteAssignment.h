#pragma once

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

// Which palette colour each sensor draws in. A name keeps the colour it was
// first given for as long as the assignment lives, whatever other names
// appear, hide or leave, so a sensor is the same colour in both cards, on
// its chip and across reloads.
class ChartPaletteAssignment
{
public:
    // Gives each name that has no colour yet, in code-point order, the
    // palette colour held by the fewest names (the earliest such colour).
    void bind(const QStringList &names);
    // The colour of a bound name; invalid for any other.
    QColor colorOf(const QString &name) const;
    bool contains(const QString &name) const { return m_index.contains(name); }

private:
    QHash<QString, qsizetype> m_index;
    QList<int> m_uses;
};
