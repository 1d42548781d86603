/*
 * Renders the embedded thermometer SVG at six square sizes into one QIcon, so the tray can pick
 * the pixmap closest to the size it draws.
 */
#include "desktop/StatusIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

// A thermometer with its bulb half full, in the tray's usual grey.
const char thermometerSvg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">
<path d="M12 2.5a3 3 0 0 0-3 3v8.3a5 5 0 1 0 6 0V5.5a3 3 0 0 0-3-3z" fill="none" stroke="#8c8c8c" stroke-width="1.8"/>
<rect x="11" y="9" width="2" height="7" rx="1" fill="#8c8c8c"/>
<circle cx="12" cy="17.8" r="2.6" fill="#8c8c8c"/>
</svg>)";

} // namespace

QIcon StatusIcon::thermometer()
{
    // The size minus one leaves out the string's terminating null; fromRawData does not copy,
    // which is fine for a static array.
    QSvgRenderer renderer(QByteArray::fromRawData(thermometerSvg, sizeof thermometerSvg - 1));
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // With no target rectangle the renderer fills the whole pixmap, scaling the 24-unit view
        // box to each side.
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
