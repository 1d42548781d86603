#pragma once

#include <QLabel>

// A one-line plain-text label that, when it is given less room than its
// text needs, shows the text cut with "…" instead of clipping it mid-glyph.
// It asks for its whole text's width but can shrink to almost nothing.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = QString(), QWidget *parent = nullptr);

    // The whole text, whatever is shown of it.
    QString fullText() const { return m_fullText; }
    void setFullText(const QString &text);
    // True while the shown text is cut.
    bool isElided() const { return text() != m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void elide();

    QString m_fullText;
};
