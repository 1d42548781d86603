/*
 * Keeps the whole text in m_fullText and puts into the QLabel only what fits. elide() recomputes
 * the shown text from the contents width whenever the text, mode, line setting, size or font
 * changes. Two static helpers do the cutting: one for a single line, whose middle cut keeps the
 * last word, and one for a two-line break. The size hints come from the full text and the number
 * of lines shown, so the layout is offered the whole width but may squeeze the label down to its
 * margins.
 */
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
    // Shows the whole text until the first resize gives elide() a width to fit.
    QLabel::setText(text);
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_fullText)
        return;
    m_fullText = text;
    // The width hint depends on the full text, so the layout must ask for it again.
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

void ElidedLabel::setSecondLine(bool allowed)
{
    if (allowed == m_secondLine)
        return;
    m_secondLine = allowed;
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    // Each extra shown line adds one line spacing: two lines with a height of 16 and a spacing of
    // 18 ask for 34 plus margins.
    return QSize(metrics.horizontalAdvance(m_fullText) + margins.left() + margins.right() + 1,
                 metrics.height() + (m_lines - 1) * metrics.lineSpacing() + margins.top() + margins.bottom());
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
    // Needs a separator with text on both sides of it. With none (cut is -1), or with one first or
    // last, the text takes Qt's plain middle cut.
    if (cut > 0 && cut < text.size() - 1) {
        const QString tail = QStringLiteral("…") + text.mid(cut + 1);
        // "GVH5075_0001" cuts at 7 with the tail "…0001" and tries "GVH5075…0001", then
        // "GVH507…0001", down to "G…0001"; the separator itself is dropped.
        for (qsizetype head = cut; head >= 1; --head) {
            const QString shown = text.left(head) + tail;
            if (metrics.horizontalAdvance(shown) <= room)
                return shown;
        }
    }
    // Also reached when even one leading character plus the tail is too wide.
    return metrics.elidedText(text, Qt::ElideMiddle, room);
}

QString ElidedLabel::twoLineText(const QString &text, const QFontMetrics &metrics, int room)
{
    if (metrics.horizontalAdvance(text) <= room || text.size() < 2)
        return text;
    // The second line keeps the end of a text too long for both.
    const auto withSecond = [&](const QString &first, const QString &second) {
        return first + QLatin1Char('\n') + metrics.elidedText(second, Qt::ElideLeft, room);
    };
    // The latest break that leaves a first line that fits: after "_" or "-",
    // or at a space (which the break takes).
    for (qsizetype at = text.size() - 1; at >= 1; --at) {
        const QChar c = text[at - 1];
        if (text[at] == QLatin1Char(' ')) {
            const QString first = text.left(at);
            if (metrics.horizontalAdvance(first) <= room)
                return withSecond(first, text.mid(at + 1));
        } else if (c == QLatin1Char('_') || c == QLatin1Char('-')) {
            const QString first = text.left(at);
            if (metrics.horizontalAdvance(first) <= room)
                return withSecond(first, text.mid(at));
        }
    }
    // One word longer than the line: as much of it as fits, the rest below.
    qsizetype head = text.size() - 1;
    // Stops at one character, so the first line is never empty, even when that one character is
    // too wide.
    while (head > 1 && metrics.horizontalAdvance(text.left(head)) > room)
        --head;
    return withSecond(text.left(head), text.mid(head));
}

void ElidedLabel::elide()
{
    const int room = std::max(0, contentsRect().width());
    const QString shown = m_secondLine ? twoLineText(m_fullText, fontMetrics(), room)
                                       : elidedText(m_fullText, fontMetrics(), m_mode, room);
    // Counts as cut only for an ellipsis that the full text did not already hold.
    m_elided = shown.contains(QStringLiteral("…")) && !m_fullText.contains(QStringLiteral("…"));
    if (shown != text())
        QLabel::setText(shown);
    const int lines = int(shown.count(QLatin1Char('\n'))) + 1;
    // The height hint depends on m_lines, so a change in the line count asks the layout for a new
    // height.
    if (lines != m_lines) {
        m_lines = lines;
        updateGeometry();
    }
}
