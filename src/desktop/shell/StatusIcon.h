#pragma once

#include <QColor>
#include <QIcon>

class QPalette;

// The status item's image: a thermometer drawn as a symbolic icon, in one
// colour and transparent elsewhere, so it can take the colour that the
// desktop's theme uses for text on its panels.
namespace StatusIcon {
QIcon thermometer(const QColor &ink);
// The ink for the desktop's current theme: its window text colour, which is
// light on a dark theme and dark on a light one.
QColor inkFor(const QPalette &palette);
} // namespace StatusIcon
