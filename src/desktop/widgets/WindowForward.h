#pragma once

class QWidget;

namespace WindowForward {

// Shows the window (restoring it when minimised), raises it above the
// program's other windows and, with `activate`, makes it the active window.
// Where there is no window system (the offscreen platform) it is not raised:
// there is no stacking order to change.
void bring(QWidget &window, bool activate = true);

// True where windows are drawn for a window system, false on the offscreen
// and minimal platforms.
bool hasWindowSystem();

} // namespace WindowForward
