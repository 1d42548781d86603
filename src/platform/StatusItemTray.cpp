/*
 * Backs StatusItem with a QSystemTrayIcon that is a child of the item, so it is deleted with it.
 * The constructor turns the tray's activation reasons into clicked(). setImage() sets the icon and
 * tooltip, then shows the icon. openMenu() pops the menu up at the icon, or at the pointer.
 */
#include "platform/StatusItemTray.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

std::unique_ptr<StatusItem> StatusItem::create(QObject *parent)
{
    return std::make_unique<StatusItemTray>(parent);
}

StatusItemTray::StatusItemTray(QObject *parent)
    : StatusItem(parent)
    , m_tray(new QSystemTrayIcon(this))
{
    // Trigger and DoubleClick both report Click::left and Context reports Click::right; a middle
    // click or an unknown reason emits nothing.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:
            emit clicked(Click::left);
            break;
        case QSystemTrayIcon::Context:
            emit clicked(Click::right);
            break;
        default:
            break;
        }
    });
}

StatusItemTray::~StatusItemTray() = default;

bool StatusItemTray::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItemTray::setImage(const QIcon &icon, const QString &accessibilityDescription)
{
    m_tray->setIcon(icon);
    m_tray->setToolTip(accessibilityDescription);
    // Shown also without a tray host, so one that starts later can pick it
    // up; a display-less session can never have one.
    if (isAvailable() || QGuiApplication::platformName() != QLatin1String("offscreen"))
        m_tray->show();
}

void StatusItemTray::openMenu(QMenu &menu)
{
    const QRect place = m_tray->geometry();
    // The geometry is invalid where the tray does not tell the icon's place; the menu then opens
    // at the pointer.
    menu.popup(place.isValid() ? place.bottomLeft() : QCursor::pos());
}
