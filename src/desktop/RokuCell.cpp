#include "desktop/RokuCell.h"

#include "desktop/SystemSymbol.h"
#include "desktop/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// Builds the tile for a Roku TV, with an icon tinted by power state and an On or Off caption at
// the bottom; stateText reads that caption back.
RokuCell::RokuCell(const RokuTV &tv, QWidget *parent) : PanelTile(tv.name, parent), m_tv(tv)
{
    auto *icon = new QLabel(this);
    icon->setObjectName(symbolName());
    // A powered-on TV shows the icon in full white; a powered-off one dims it to 30 %.
    icon->setPixmap(SystemSymbol::pixmap(symbolName(), 14, tv.powerOn ? QColor(Qt::white) : white(30),
                                         devicePixelRatioF()));
    header()->addWidget(icon, 0, Qt::AlignTop);
    rows()->addStretch(1);
    m_state = makeLabel(tv.powerOn ? QStringLiteral("On") : QStringLiteral("Off"),
                        TextStyle::font(TextStyle::Style::caption), white(50));
    rows()->addWidget(m_state);
}

QString RokuCell::stateText() const
{
    return m_state->text();
}
