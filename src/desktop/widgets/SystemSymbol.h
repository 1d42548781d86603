#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

// Small line icons standing in for the platform's system symbols, drawn from
// built-in SVG at any size and colour. Known names: "chart.line.downtrend.xyaxis",
// "sensor.tag.radiowaves.forward", "powerplug.fill", "lightbulb",
// "lightbulb.fill", "tv", "tv.fill".
namespace SystemSymbol {

bool exists(const QString &name);
// A square pixmap of `size` device-independent pixels; an empty pixmap for an
// unknown name.
QPixmap pixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio = 1);

} // namespace SystemSymbol
