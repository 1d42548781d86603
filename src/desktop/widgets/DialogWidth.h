#pragma once

class QMessageBox;
class QWidget;

// The window manager writes a dialog's title into its frame; a dialog
// narrower than that title (and the frame's buttons) shows it cut.
namespace DialogWidth {

// The width a dialog needs so its title fits in the frame.
int forTitle(const QWidget &dialog);
// Widens a message box (which sizes itself to its texts) to forTitle().
void fitTitle(QMessageBox &box);

} // namespace DialogWidth
