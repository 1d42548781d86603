#pragma once

#include "desktop/panel/PanelTile.h"
#include "hub/RokuTV.h"

class ElidedLabel;
class QLabel;

// A television's tile: its name, a television symbol (filled and white
// while on, outlined and dimmed while off) and "On" or "Off".
class RokuCell : public PanelTile
{
    Q_OBJECT
public:
    explicit RokuCell(const RokuTV &tv, QWidget *parent = nullptr);

    const RokuTV &tv() const { return m_tv; }
    // Shows the television's newer state in place.
    void setTV(const RokuTV &tv);
    QString stateText() const;
    QString symbolName() const { return m_tv.powerOn ? QStringLiteral("tv.fill") : QStringLiteral("tv"); }

private:
    RokuTV m_tv;
    QLabel *m_icon = nullptr;
    ElidedLabel *m_state = nullptr;
};
