#include "desktop/widgets/ElidedLabel.h"

#include <QEvent>

#include <algorithm>

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QLabel(parent)
    , m_fullText(text)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QLabel::setText(text);
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_fullText)
        return;
    m_fullText = text;
    updateGeometry();
    elide();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return QSize(metrics.horizontalAdvance(m_fullText) + margins.left() + margins.right() + 1,
                 metrics.height() + margins.top() + margins.bottom());
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    return QSize(margins.left() + margins.right(), sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

QString ElidedLabel::elidedText(const QString &text, const QFontMetrics &metrics, Qt::TextElideMode mode,
                                int room)
{
    if (mode != Qt::ElideMiddle || metrics.horizontalAdvance(text) <= room)
        return metrics.elidedText(text, mode, room);
    // Names such as "GVH5075_0001" or "Living Room 2" differ in their last
    // word: it stays whole, and the cut takes what it must from before it.
    const qsizetype cut = std::max({text.lastIndexOf(QLatin1Char(' ')), text.lastIndexOf(QLatin1Char('_')),
                                    text.lastIndexOf(QLatin1Char('-'))});
    if (cut > 0 && cut < text.size() - 1) {
        const QString tail = QStringLiteral("…") + text.mid(cut + 1);
        for (qsizetype head = cut; head >= 1; --head) {
            const QString shown = text.left(head) + tail;
            if (metrics.horizontalAdvance(shown) <= room)
                return shown;
        }
    }
    return metrics.elidedText(text, Qt::ElideMiddle, room);
}

void ElidedLabel::elide()
{
    const int room = std::max(0, contentsRect().width());
    const QString shown = elidedText(m_fullText, fontMetrics(), m_mode, room);
    if (shown != text())
        QLabel::setText(shown);
}
