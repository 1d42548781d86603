/*
 * Paints a fixed-size battery glyph: four rounded segments, of which the first filledSegments(pct)
 * are filled white, inside a white outlined body with a small tip on the right. setPct repaints
 * only when the value changes.
 */
#include "desktop/panel/BatteryView.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {
constexpr qreal kSegmentWidth = 5;
constexpr qreal kSegmentHeight = 9;
constexpr qreal kSegmentGap = 2;
constexpr qreal kInset = 2;
constexpr qreal kTipGap = 1;
constexpr qreal kTipWidth = 2;
constexpr qreal kTipHeight = 5;

// 4 × 5 + 3 × 2 + 2 × 2 = 30 wide and 9 + 2 × 2 = 13 high.
constexpr qreal kBodyWidth = 4 * kSegmentWidth + 3 * kSegmentGap + 2 * kInset;
constexpr qreal kBodyHeight = kSegmentHeight + 2 * kInset;
} // namespace

BatteryView::BatteryView(qint64 pct, QWidget *parent)
    : QWidget(parent)
    , m_pct(pct)
{
    setFixedSize(sizeHint());
}

void BatteryView::setPct(qint64 pct)
{
    if (pct == m_pct)
        return;
    m_pct = pct;
    update();
}

qint64 BatteryView::filledSegments(qint64 pct)
{
    // For example, 62 % gives 2.48, which rounds to 2, and 63 % gives 2.52, which rounds to 3.
    return qint64(std::round(double(pct) / 100.0 * 4.0));
}

QSize BatteryView::sizeHint() const
{
    // 30 + 1 + 2 + 1 = 34 by 13 + 1 = 14; the extra pixel holds the half-pixel offset and the pen.
    return QSize(int(std::ceil(kBodyWidth + kTipGap + kTipWidth + 1)), int(std::ceil(kBodyHeight + 1)));
}

void BatteryView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qint64 filled = filledSegments(m_pct);
    // A half-pixel offset puts 1-pixel strokes on pixel centres.
    const QPointF origin(0.5, 0.5);

    for (int index = 0; index < 4; ++index) {
        const QRectF segment(origin.x() + kInset + index * (kSegmentWidth + kSegmentGap), origin.y() + kInset,
                             kSegmentWidth, kSegmentHeight);
        QPainterPath path;
        path.addRoundedRect(segment, 1, 1);
        // A negative pct fills none; above 100 % all four fill, because the loop stops at index 3.
        if (index < filled)
            painter.fillPath(path, Qt::white);
        // Every segment gets a faint outline, so empty segments still show.
        painter.setPen(QPen(QColor(255, 255, 255, 102), 0.5));
        painter.drawPath(path);
    }

    QPainterPath body;
    body.addRoundedRect(QRectF(origin, QSizeF(kBodyWidth, kBodyHeight)), 2, 2);
    painter.setPen(QPen(Qt::white, 1));
    painter.drawPath(body);

    QPainterPath tip;
    tip.addRoundedRect(QRectF(origin.x() + kBodyWidth + kTipGap, origin.y() + (kBodyHeight - kTipHeight) / 2,
                              kTipWidth, kTipHeight),
                       1, 1);
    painter.fillPath(tip, Qt::white);
}
