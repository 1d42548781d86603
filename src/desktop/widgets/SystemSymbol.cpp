/*
 * Draws a small set of named symbols from SVG fragments kept in a table that is built once, on
 * first use. pixmap() looks a name up and writes the colour into its fragment. It then wraps the
 * fragment in a 24 by 24 SVG, with the colour's alpha as the SVG's opacity, and renders it into a
 * transparent pixmap sized for the device pixel ratio. exists() lets callers check for a drawing
 * first.
 */
#include "desktop/widgets/SystemSymbol.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace SystemSymbol {

namespace {

// 24 x 24 drawings; "C" stands for the colour.
const QHash<QString, QString> &drawings()
{
    // A function-local static: built on the first call and shared by every later one.
    static const QHash<QString, QString> table{
        {QStringLiteral("chart.line.downtrend.xyaxis"),
         QStringLiteral(
             "<path d='M3 3v18h18' fill='none' stroke='C' stroke-width='1.8' stroke-linecap='round'/>"
             "<path d='M6 7l4 4 3-2 6 7' fill='none' stroke='C' stroke-width='1.8' "
             "stroke-linecap='round' stroke-linejoin='round'/>")},
        {QStringLiteral("sensor.tag.radiowaves.forward"),
         QStringLiteral("<rect x='3' y='8' width='9' height='9' rx='2.5' fill='C'/>"
                        "<path d='M15 9.5a4 4 0 0 1 0 6M17.5 7a7.5 7.5 0 0 1 0 11M20 4.5a11 11 0 0 1 0 16' "
                        "fill='none' stroke='C' stroke-width='1.6' stroke-linecap='round'/>")},
        {QStringLiteral("powerplug.fill"),
         QStringLiteral("<path d='M8 2v5M16 2v5' stroke='C' stroke-width='2' stroke-linecap='round'/>"
                        "<path d='M5 7h14v4a7 7 0 0 1-5 6.7V22h-4v-4.3A7 7 0 0 1 5 11z' fill='C'/>")},
        {QStringLiteral("lightbulb"),
         QStringLiteral(
             "<path d='M12 2.5a6.5 6.5 0 0 0-3.8 11.8c.5.4.8 1 .8 1.7V17h6v-1c0-.7.3-1.3.8-1.7A6.5 6.5 0 0 0 12 2.5z' "
             "fill='none' stroke='C' stroke-width='1.6'/>"
             "<path d='M9.5 19.5h5M10.5 21.8h3' stroke='C' stroke-width='1.6' stroke-linecap='round'/>")},
        {QStringLiteral("lightbulb.fill"),
         QStringLiteral(
             "<path d='M12 2.5a6.5 6.5 0 0 0-3.8 11.8c.5.4.8 1 .8 1.7V17h6v-1c0-.7.3-1.3.8-1.7A6.5 6.5 0 0 0 12 2.5z' "
             "fill='C' stroke='C' stroke-width='1.6'/>"
             "<path d='M9.5 19.5h5M10.5 21.8h3' stroke='C' stroke-width='1.6' stroke-linecap='round'/>")},
        {QStringLiteral("tv"),
         QStringLiteral(
             "<rect x='2.5' y='4' width='19' height='13' rx='2' fill='none' stroke='C' stroke-width='1.6'/>"
             "<path d='M8 20.5h8' stroke='C' stroke-width='1.6' stroke-linecap='round'/>")},
        {QStringLiteral("tv.fill"),
         QStringLiteral(
             "<rect x='2.5' y='4' width='19' height='13' rx='2' fill='C' stroke='C' stroke-width='1.6'/>"
             "<path d='M8 20.5h8' stroke='C' stroke-width='1.6' stroke-linecap='round'/>")},
    };
    return table;
}

} // namespace

bool exists(const QString &name)
{
    return drawings().contains(name);
}

QPixmap pixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio)
{
    const auto found = drawings().constFind(name);
    // An unknown name, or a size of zero or less, gives a null QPixmap.
    if (found == drawings().cend() || size <= 0)
        return {};
    QString body = *found;
    // The quotes are part of the match, so only attribute values that are exactly C are replaced;
    // the hex form carries no alpha.
    body.replace(QStringLiteral("'C'"), QStringLiteral("'%1'").arg(color.name(QColor::HexRgb)));
    // The alpha becomes the root element's opacity instead: a colour at half alpha draws the whole
    // symbol at opacity 0.5.
    const QString svg = QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' "
                                       "opacity='%1'>%2</svg>")
                            .arg(color.alphaF())
                            .arg(body);
    QSvgRenderer renderer(svg.toUtf8());
    // The physical size is the logical size times the ratio: size 16 at ratio 2 gives 32 by 32
    // pixels, which the ratio set below lays out as 16.
    QPixmap image(QSize(size, size) * devicePixelRatio);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Painting on a pixmap that has a ratio uses logical coordinates, so the 24 by 24 viewBox is
    // scaled into size by size.
    renderer.render(&painter, QRectF(0, 0, size, size));
    return image;
}

} // namespace SystemSymbol
