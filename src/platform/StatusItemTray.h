#pragma once

#include "platform/StatusItem.h"

class QSystemTrayIcon;

// The status item as a QSystemTrayIcon (StatusNotifierItem or XEmbed tray,
// whichever the desktop offers). A left click (or a double click) reports
// Click::left, the context click Click::right; the menu is opened at the
// icon where the tray tells its place, else at the pointer.
class StatusItemTray final : public StatusItem
{
    Q_OBJECT
public:
    explicit StatusItemTray(QObject *parent = nullptr);
    ~StatusItemTray() override;

    bool isAvailable() const override;
    void setImage(const QIcon &icon, const QString &accessibilityDescription) override;
    void openMenu(QMenu &menu) override;

private:
    QSystemTrayIcon *m_tray;
};
