/*
 * Lays out a centred column of symbol, bold wrapped title and plain-text description, and colours
 * all three through setForeground. The symbol is kept by name, so setForeground can redraw its
 * pixmap in any colour. The constructor starts with the palette's secondary colour.
 */
#include "desktop/panel/ContentUnavailableView.h"

#include "desktop/widgets/SystemSymbol.h"
#include "desktop/widgets/TextStyle.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {
constexpr int kSymbolSize = 40;
}

ContentUnavailableView::ContentUnavailableView(const QString &title, const QString &symbol,
                                               const QString &description, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
{
    auto *column = new QVBoxLayout(this);
    column->setSpacing(8);
    // Equal stretches above and below centre the three widgets vertically.
    column->addStretch(1);
    m_image = new QLabel(this);
    m_image->setAlignment(Qt::AlignCenter);
    column->addWidget(m_image);
    m_title = new QLabel(title, this);
    m_title->setFont(TextStyle::font(TextStyle::Style::title2, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    column->addWidget(m_title);
    m_description = new QLabel(description, this);
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    // The description is shown as plain text, so markup in it is never interpreted.
    m_description->setTextFormat(Qt::PlainText);
    column->addWidget(m_description);
    column->addStretch(1);
    setForeground(TextStyle::secondary(palette()));
}

QString ContentUnavailableView::title() const
{
    return m_title->text();
}

QString ContentUnavailableView::description() const
{
    return m_description->text();
}

void ContentUnavailableView::setDescription(const QString &description)
{
    m_description->setText(description);
}

void ContentUnavailableView::setForeground(const QColor &color)
{
    // The symbol is drawn 40 pixels tall in the given colour at the widget's device pixel ratio.
    m_image->setPixmap(SystemSymbol::pixmap(m_symbol, kSymbolSize, color, devicePixelRatioF()));
    QPalette titlePalette = m_title->palette();
    titlePalette.setColor(QPalette::WindowText, color);
    m_title->setPalette(titlePalette);
    QPalette descriptionPalette = m_description->palette();
    // The description takes the same colour at 80 % opacity, a little dimmer than the title.
    descriptionPalette.setColor(QPalette::WindowText, TextStyle::withOpacity(color, 0.8));
    m_description->setPalette(descriptionPalette);
}
