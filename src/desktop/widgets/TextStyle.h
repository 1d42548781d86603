#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

#include <optional>

// The named text styles of the interface, smallest last, and the two
// foreground levels (primary and secondary) of a palette.
namespace TextStyle {

enum class Style { title2, headline, caption, caption2 };

// The application font resized for the style; `weight` overrides the
// style's own weight when given.
QFont font(Style style, std::optional<QFont::Weight> weight = std::nullopt);

QColor primary(const QPalette &palette);
// The primary colour at half its opacity, like secondary labels.
QColor secondary(const QPalette &palette);
// `color` with its opacity multiplied by `opacity` (0...1).
QColor withOpacity(QColor color, double opacity);

} // namespace TextStyle
