#pragma once

#include <QLabel>

// A one-line plain-text label that, when it is given less room than its
// text needs, shows the text cut with "…" instead of clipping it mid-glyph:
// at the end by default, or where setElideMode() says.
// It asks for its whole text's width but can shrink to almost nothing.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = QString(), QWidget *parent = nullptr);

    // The whole text, whatever is shown of it.
    QString fullText() const { return m_fullText; }
    void setFullText(const QString &text);
    // Where the text is cut: Qt::ElideRight (the default), ElideLeft, or
    // ElideMiddle, which keeps the last word (after a space, "_" or "-")
    // whole when it can: "GVH…0001".
    void setElideMode(Qt::TextElideMode mode);
    // With true, a text too wide for one line takes a second one, broken
    // after "_" or "-" or at a space where it can ("GVH5075_" / "ABCD"); a
    // text too long for two lines keeps its end on the second.
    void setSecondLine(bool allowed);
    // True while the shown text is cut.
    bool isElided() const { return m_elided; }

    // `text` as this label shows it in `room` pixels.
    static QString elidedText(const QString &text, const QFontMetrics &metrics, Qt::TextElideMode mode,
                              int room);
    // `text` on one line, or on two as setSecondLine() describes.
    static QString twoLineText(const QString &text, const QFontMetrics &metrics, int room);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();

    QString m_fullText;
    Qt::TextElideMode m_mode = Qt::ElideRight;
    bool m_secondLine = false;
    int m_lines = 1; // lines shown
    bool m_elided = false;
};
