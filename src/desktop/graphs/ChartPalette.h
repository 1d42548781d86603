#pragma once

#include <QColor>
#include <QList>

// The colours of the charts. The categorical ones are mid-tones: each stands
// at least 3:1 against both a white and a dark card, and any two differ by
// a clearly visible step (no pale yellow, no red next to pink).
namespace ChartPalette {

QColor blue();
QColor green();
// The categorical colours in the order they are handed out.
QList<QColor> categorical();
// The categorical colour at `index`; after the last the list starts again.
QColor categorical(qsizetype index);

} // namespace ChartPalette
