#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QIcon;
class QMenu;

// The program's item in the desktop's status area (the system tray): an icon
// that reports clicks and can open a menu beside itself. Main thread only.
class StatusItem : public QObject
{
    Q_OBJECT
public:
    enum class Click { left, right };
    Q_ENUM(Click)

    using QObject::QObject;

    // True while a tray host shows the item. Without one the item is never
    // seen or clicked, and whoever needs its menu must offer it elsewhere.
    virtual bool isAvailable() const = 0;
    virtual void setImage(const QIcon &icon, const QString &accessibilityDescription) = 0;
    // Opens `menu` beside the item, for this click only; the menu is not kept.
    virtual void openMenu(QMenu &menu) = 0;

    // The real item over QSystemTrayIcon.
    static std::unique_ptr<StatusItem> create(QObject *parent = nullptr);

signals:
    // A click on the item, after the button was released.
    void clicked(StatusItem::Click click);
};
