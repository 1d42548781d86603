#pragma once

#include "platform/StatusItem.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QStringList>

#include <functional>

// A status item the test clicks; it records each menu it was asked to open
// (the titles of the menu's items at that moment) and can run a step while
// the menu is "open".
class FakeStatusItem final : public StatusItem
{
public:
    bool isAvailable() const override { return available; }
    void setImage(const QIcon &icon, const QString &description) override
    {
        image = icon;
        accessibilityDescription = description;
    }
    void openMenu(QMenu &menu) override
    {
        emit menu.aboutToShow();
        QStringList titles;
        for (QAction *action : menu.actions())
            titles.append(action->isSeparator() ? QStringLiteral("-") : action->text());
        openedMenus.append(titles);
        if (whileOpen)
            whileOpen(menu);
    }

    void click(Click which) { emit clicked(which); }

    bool available = true;
    QIcon image;
    QString accessibilityDescription;
    QList<QStringList> openedMenus;
    std::function<void(QMenu &)> whileOpen;
};
