#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <optional>

class QToolButton;

// The program's permanent window: a small frameless panel that floats above
// other windows, has no title or shadow, is moved by dragging anywhere on its
// background and resized at its corner, and whose close button only hides
// it. Its content is one widget (the panel list view) that fills it; the
// panel itself paints nothing, so its background is whatever the content
// draws.
//
// Plug the content in with setContent(); until then a placeholder shows.
class FloatingPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize initialSize{272, 300};
    static constexpr QSize minimumPanelSize{240, 160};
    // The strip along the top that holds the close button.
    static constexpr int titleStripHeight = 24;

    // `tool`: a tool window without a taskbar entry (the usual case, when a
    // tray item can bring the panel back); otherwise an ordinary window.
    explicit FloatingPanel(bool tool = true, QWidget *parent = nullptr);

    // Replaces the current content (deleting it) with `content`, which the
    // panel takes over.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // True (the default): the close button hides the panel. False: it
    // minimises it instead, for desktops where nothing else could show it again.
    void setHidesOnClose(bool hides) { m_hidesOnClose = hides; }
    bool hidesOnClose() const { return m_hidesOnClose; }

    // Brings the panel to the front; `activate` also gives it the focus.
    void bringToFront(bool activate);

    QToolButton *closeButton() const { return m_closeButton; }

signals:
    // The panel's frame moved or changed size (also when placed by the program).
    void moved();
    void resized();
    // A context click on the panel's background, at a global position.
    void contextMenuRequested(QPoint globalPos);

protected:
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void placeOverlays();

    QPointer<QWidget> m_content;
    QToolButton *m_closeButton;
    QWidget *m_sizeGrip;
    bool m_hidesOnClose = true;
    // Where the left button went down on the background, until a move starts.
    std::optional<QPoint> m_pressPoint;
    // A drag the window system did not take over: the grab point inside the panel.
    std::optional<QPoint> m_dragOffset;
};
