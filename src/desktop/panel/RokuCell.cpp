/*
 * Fills a PanelTile with a power symbol in the header and an "On"/"Off" line at the bottom, and
 * redraws both from each RokuTV passed to setTV.
 */
#include "desktop/panel/RokuCell.h"

#include "desktop/widgets/ElidedLabel.h"
#include "desktop/widgets/SystemSymbol.h"
#include "desktop/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

RokuCell::RokuCell(const RokuTV &tv, QWidget *parent)
    : PanelTile(tv.name, parent)
    , m_tv(tv)
{
    m_icon = new QLabel(this);
    header()->addWidget(m_icon, 0, Qt::AlignTop);
    // The stretch pushes the state line down to the tile's bottom edge.
    rows()->addStretch(1);
    m_state = makeLabel(QString(), TextStyle::font(TextStyle::Style::caption), secondaryText());
    rows()->addWidget(m_state);
    m_tv.powerOn = !tv.powerOn; // so the first setTV draws the icon
    setTV(tv);
}

void RokuCell::setTV(const RokuTV &tv)
{
    // The symbol is redrawn only when power flips or there is no pixmap yet, so repeated updates
    // with the same state keep the existing image.
    const bool iconChanges = tv.powerOn != m_tv.powerOn || m_icon->pixmap().isNull();
    m_tv = tv;
    setNameText(tv.name);
    if (iconChanges) {
        m_icon->setObjectName(symbolName());
        // The pixmap is drawn at 14 points for the widget's current device pixel ratio: full white
        // when on, white at 30 % when off.
        m_icon->setPixmap(SystemSymbol::pixmap(symbolName(), 14, tv.powerOn ? QColor(Qt::white) : white(30),
                                               devicePixelRatioF()));
    }
    m_state->setFullText(tv.powerOn ? QStringLiteral("On") : QStringLiteral("Off"));
}

QString RokuCell::stateText() const
{
    return m_state->fullText();
}
