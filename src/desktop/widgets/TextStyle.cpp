/*
 * Builds fonts by giving the application font a fixed point size and weight for each style, and
 * derives foreground colours from a palette's window text colour by scaling its alpha.
 */
#include "desktop/widgets/TextStyle.h"

#include <QApplication>

namespace TextStyle {

QFont font(Style style, std::optional<QFont::Weight> weight)
{
    QFont result = QApplication::font();
    switch (style) {
    case Style::title2:
        result.setPointSizeF(17);
        result.setWeight(QFont::Normal);
        break;
    case Style::headline:
        result.setPointSizeF(13);
        result.setWeight(QFont::Bold);
        break;
    case Style::caption:
        result.setPointSizeF(10);
        result.setWeight(QFont::Normal);
        break;
    case Style::caption2:
        result.setPointSizeF(9);
        result.setWeight(QFont::Normal);
        break;
    }
    // Applied after the switch, so a caller's weight replaces the style's own. For example,
    // headline with QFont::Normal gives 13 pt at normal weight.
    if (weight)
        result.setWeight(*weight);
    return result;
}

QColor primary(const QPalette &palette)
{
    return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette &palette)
{
    return withOpacity(primary(palette), 0.5);
}

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

} // namespace TextStyle
