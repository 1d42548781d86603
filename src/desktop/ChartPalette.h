#pragma once

#include <QColor>
#include <QList>

// The categorical colours of the charts, in the order series receive them;
// after the last the list starts again.
namespace ChartPalette {

QColor blue();
QColor green();
QColor categorical(qsizetype index);

} // namespace ChartPalette
