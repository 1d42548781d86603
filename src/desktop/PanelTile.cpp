/*
 * Provides the frame shared by panel tiles: a rounded translucent plate painted behind a
 * top-aligned column whose first row is the name header. Subclasses add their icon to the header
 * and their own rows below, building labels with makeLabel. A left press and release inside the
 * tile emits tapped.
 */
#include "desktop/PanelTile.h"

#include "desktop/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {
constexpr int kInset = 10;
constexpr int kMinimumHeight = 76;
constexpr qreal kCornerRadius = 10;
} // namespace

PanelTile::PanelTile(const QString &name, QWidget *parent) : QWidget(parent), m_name(name)
{
    setMinimumHeight(kMinimumHeight);
    setMinimumWidth(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(kInset, kInset, kInset, kInset);
    m_rows->setSpacing(4);
    m_rows->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    m_header = new QHBoxLayout;
    m_header->setSpacing(0);
    m_header->setAlignment(Qt::AlignTop);
    m_nameLabel = makeLabel(name, TextStyle::font(TextStyle::Style::caption, QFont::DemiBold), white(75));
    // The ignored horizontal policy and zero minimum width let a long name shrink with the tile
    // instead of widening it; elideName then cuts the text.
    m_nameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_nameLabel->setMinimumWidth(0);
    m_header->addWidget(m_nameLabel, 1, Qt::AlignTop);
    m_rows->addLayout(m_header);
}

QString PanelTile::nameText() const
{
    return m_name;
}

QColor PanelTile::white(int percent)
{
    // Alpha is percent of 255, rounded, so 7 gives 18 and 75 gives 191.
    return QColor(255, 255, 255, qRound(255 * percent / 100.0));
}

QLabel *PanelTile::makeLabel(const QString &text, const QFont &font, const QColor &color)
{
    auto *label = new QLabel(text, this);
    // Plain text format, so a name is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

void PanelTile::elideName()
{
    const int width = std::max(0, m_nameLabel->width());
    // Elides from the stored full name rather than the label's current text, so widening the tile
    // brings cut characters back.
    m_nameLabel->setText(m_nameLabel->fontMetrics().elidedText(m_name, Qt::ElideRight, width));
}

void PanelTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(plate, white(7));
}

void PanelTile::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    elideName();
}

void PanelTile::mousePressEvent(QMouseEvent *event)
{
    // A press with any other button clears the flag, so a later left release cannot count as a
    // tap.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void PanelTile::mouseReleaseEvent(QMouseEvent *event)
{
    // A tap needs a left press and a left release, with the release inside the tile; releasing
    // after dragging out cancels it.
    const bool tap = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (tap)
        emit tapped();
}
