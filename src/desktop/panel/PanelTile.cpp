/*
 * Lays out and paints the base every panel tile builds on: a rounded, faintly white plate holding
 * a top-aligned column of rows, whose first row carries the name label. Subclasses add their
 * widgets through rows() and header() and create labels with makeLabel, which parents each label
 * to the tile and sets its font and colour. setNameText keeps the label and the tooltip in step.
 * The press flag links mousePressEvent to mouseReleaseEvent, so that a left press followed by a
 * release inside the tile becomes a tap.
 */
#include "desktop/panel/PanelTile.h"

#include "desktop/widgets/ElidedLabel.h"
#include "desktop/widgets/PlainText.h"
#include "desktop/widgets/TextStyle.h"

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

PanelTile::PanelTile(const QString &name, QWidget *parent)
    : QWidget(parent)
{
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
    // An Ignored width means a long name never widens the tile: the label gets whatever width the
    // header row hands it.
    m_nameLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Sensors are named like "GVH5075_0001" or "Living Room": a name too
    // wide for the tile takes a second line ("GVH5075_" / "0001") rather
    // than losing the end that tells it apart; one too long even for two
    // keeps its end, and the whole name shows as the tile's tooltip.
    m_nameLabel->setSecondLine(true);
    setToolTip(PlainText::toolTip(name));
    m_header->addWidget(m_nameLabel, 1, Qt::AlignTop);
    m_rows->addLayout(m_header);
}

QSize PanelTile::minimumSizeHint() const
{
    // expandedTo keeps the larger value in each dimension. A layout hint of 60×50 becomes 60×76,
    // while 40×90 (a name on two lines) stays 40×90.
    return QWidget::minimumSizeHint().expandedTo(QSize(10, kMinimumHeight));
}

QString PanelTile::nameText() const
{
    return m_nameLabel->fullText();
}

void PanelTile::setNameText(const QString &name)
{
    // An unchanged name returns early, so frequent updates neither reset the label's text nor
    // rebuild the tooltip.
    if (name == m_nameLabel->fullText())
        return;
    m_nameLabel->setFullText(name);
    setToolTip(PlainText::toolTip(name));
}

QColor PanelTile::white(int percent)
{
    // The percentage maps onto 0–255 alpha with rounding: 75 gives 191.25, which becomes 191, and
    // 7 gives 17.85, which becomes 18.
    return QColor(255, 255, 255, qRound(255 * percent / 100.0));
}

ElidedLabel *PanelTile::makeLabel(const QString &text, const QFont &font, const QColor &color)
{
    auto *label = new ElidedLabel(text, this);
    label->setFont(font);
    setLabelColor(label, color);
    return label;
}

void PanelTile::setLabelColor(QLabel *label, const QColor &color)
{
    // When the colour already matches, no new palette is built or set on the label.
    if (label->palette().color(QPalette::WindowText) == color)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void PanelTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(plate, white(7));
}

void PanelTile::mousePressEvent(QMouseEvent *event)
{
    // A press with any other button clears the flag, so a right press followed by a left release
    // is not a tap.
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void PanelTile::mouseReleaseEvent(QMouseEvent *event)
{
    // A tap needs a flagged left press, a left release, and the pointer still inside the tile, so
    // dragging off the tile before letting go cancels it.
    const bool tap =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    // The flag is cleared before either signal goes out, so handlers that read isPressed() already
    // see the tile as released; wasPressed remembers the state for released.
    const bool wasPressed = m_pressed;
    m_pressed = false;
    event->accept();
    if (tap)
        emit tapped();
    if (wasPressed)
        emit released();
}
