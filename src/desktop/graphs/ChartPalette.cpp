/*
 * Turns the fixed table of ten colours into QColors: two named entries, the whole list in table
 * order, and a lookup by index that wraps around.
 */
#include "desktop/graphs/ChartPalette.h"

#include <array>

namespace ChartPalette {

namespace {
constexpr std::array<QRgb, 10> kColors{
    0x2A80CC, // blue
    0x2CA02C, // green
    0xE0640B, // orange
    0x9467BD, // violet
    0xE5403A, // red
    0x17A2A0, // teal
    0x8A8A00, // olive
    0xCC4FA8, // magenta
    0xA5694F, // brown
    0x7F7F7F, // grey
};
} // namespace

QColor blue()
{
    return QColor::fromRgb(kColors[0]);
}

QColor green()
{
    return QColor::fromRgb(kColors[1]);
}

QList<QColor> categorical()
{
    QList<QColor> colors;
    for (QRgb rgb : kColors)
        colors.append(QColor::fromRgb(rgb));
    return colors;
}

QColor categorical(qsizetype index)
{
    // For an index of 0 or more, the index wraps modulo the table size: index 12 gives entry 2.
    return QColor::fromRgb(kColors[size_t(index) % kColors.size()]);
}

} // namespace ChartPalette
