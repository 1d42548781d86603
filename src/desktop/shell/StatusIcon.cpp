/*
 * Builds the status item's icon from a fixed one-colour SVG. The ink colour is written into the
 * drawing's text, and the drawing is rendered at several square sizes into one QIcon, from which
 * the desktop picks the size its panel needs.
 */
#include "desktop/shell/StatusIcon.h"

#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

// A thermometer with its bulb half full; "currentColor" is replaced by the ink.
const char thermometerSvg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<path d="M12 2.5a3 3 0 0 0-3 3v8.3a5 5 0 1 0 6 0V5.5a3 3 0 0 0-3-3z" fill="none" stroke="currentColor" stroke-width="1.8"/>
<rect x="11" y="9" width="2" height="7" rx="1" fill="currentColor"/>
<circle cx="12" cy="17.8" r="2.6" fill="currentColor"/>
</svg>)";

} // namespace

QColor StatusIcon::inkFor(const QPalette &palette)
{
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QIcon StatusIcon::thermometer(const QColor &ink)
{
    // sizeof counts the terminating NUL, which the SVG text must not carry.
    QByteArray svg(thermometerSvg, sizeof thermometerSvg - 1);
    // name(HexRgb) gives "#rrggbb", so any alpha in the ink is dropped.
    svg.replace("currentColor", ink.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
