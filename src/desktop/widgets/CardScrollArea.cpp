/*
 * Makes a frameless scroll area whose content is stretched to its width and which scrolls only
 * vertically, when the content is taller than the area.
 */
#include "desktop/widgets/CardScrollArea.h"

#include <QScrollArea>

QScrollArea *newCardScrollArea(QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return scroll;
}
