#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// Where a window opened from the panel goes: never over the panel, so the
// live readings stay in sight while the user looks at a graph or the
// settings.
namespace WindowPlacement {

// The space kept between the panel and a window beside it.
constexpr int kGap = 12;

// A window's frame on `area` (the usable part of the panel's screen) that
// does not overlap `panel` (the panel's frame). `preferred` and `minimum`
// are frame sizes. Beside the panel (right, left, below, above, the first
// side with room for the preferred size; else the side that holds the
// largest window no smaller than the minimum); when no side has room even
// for the minimum, the preferred size (cut to the area) where it covers the
// least of the panel and lies farthest from it.
QRect besidePanel(const QRect &panel, const QSize &preferred, const QSize &minimum, const QRect &area);

// Moves and sizes `window` (not yet shown, or shown) beside `panel` on the
// panel's screen; nothing while the panel is hidden.
void placeBesidePanel(QWidget &window, const QWidget &panel);

} // namespace WindowPlacement
