#include "desktop/ChartPalette.h"

#include <array>

namespace ChartPalette {

namespace {
constexpr std::array<QRgb, 10> kColors{
    0x007AFF, // blue
    0x34C759, // green
    0xFF9500, // orange
    0xAF52DE, // purple
    0xFF3B30, // red
    0x32ADE6, // cyan
    0xFFCC00, // yellow
    0xFF2D55, // pink
    0x5856D6, // indigo
    0xA2845E, // brown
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

QColor categorical(qsizetype index)
{
    return QColor::fromRgb(kColors[size_t(index) % kColors.size()]);
}

} // namespace ChartPalette
