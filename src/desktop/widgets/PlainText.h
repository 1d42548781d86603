#pragma once

#include <QString>

// Names come from the radio and the network, so anyone nearby chooses them.
// Qt reads some texts as markup: a tooltip that looks like HTML is rendered
// (and its <img> loaded), "&" in a button's or menu item's text marks a
// mnemonic, and "[*]" in a window title is a placeholder. These turn a name into the text that shows it as it is written.
namespace PlainText {

// For setToolTip(): the name itself, or, when Qt would take it for rich
// text, the escaped form that shows the same characters.
QString toolTip(const QString &name);

// For a button's or a menu item's text: every "&" doubled, and a tab (where
// a menu item's shortcut text starts) shown as a space.
QString mnemonicSafe(const QString &name);

// For setWindowTitle(): "[*]" (the placeholder of the unsaved-changes mark)
// written so that it shows.
QString windowTitle(const QString &name);

} // namespace PlainText
