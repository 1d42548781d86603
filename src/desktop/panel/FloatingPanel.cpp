#include "desktop/panel/FloatingPanel.h"

#include "desktop/panel/ContentView.h"
#include "desktop/widgets/WindowForward.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSizeGrip>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Shown until the panel list view is plugged in.
QWidget *placeholderContent()
{
    auto *placeholder = new QWidget;
    placeholder->setObjectName(QStringLiteral("panelPlaceholder"));
    placeholder->setAutoFillBackground(true);
    QPalette palette = placeholder->palette();
    palette.setColor(QPalette::Window, ContentView::backingColor());
    palette.setColor(QPalette::WindowText, Qt::white);
    placeholder->setPalette(palette);
    auto *layout = new QVBoxLayout(placeholder);
    auto *title = new QLabel(QStringLiteral("Kestrune"), placeholder);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    return placeholder;
}

} // namespace

FloatingPanel::FloatingPanel(bool tool, QWidget *parent)
    : QWidget(parent,
              (tool ? Qt::Tool : Qt::Window) | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                  | Qt::NoDropShadowWindowHint)
{
    setObjectName(QStringLiteral("floatingPanel"));
    setWindowTitle(QString());
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The panel is seldom the active window; its tiles' tooltips (the whole
    // sensor names) show all the same.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setMinimumSize(minimumPanelSize);
    resize(initialSize);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_closeButton = new QToolButton(this);
    m_closeButton->setObjectName(QStringLiteral("panelCloseButton"));
    m_closeButton->setText(QStringLiteral("✕"));
    m_closeButton->setToolTip(QStringLiteral("Close"));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setFixedSize(18, 18);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    // Light on the panel's dark, see-through background.
    m_closeButton->setStyleSheet(
        QStringLiteral("QToolButton { color: rgba(255, 255, 255, 190); border: none; border-radius: 9px; }"
                       "QToolButton:hover { background: rgba(255, 255, 255, 40); }"));
    connect(m_closeButton, &QToolButton::clicked, this, &QWidget::close);

    m_sizeGrip = new QSizeGrip(this);
    m_sizeGrip->setFixedSize(14, 14);

    setContent(placeholderContent());
}

void FloatingPanel::setContent(QWidget *content)
{
    if (m_content) {
        layout()->removeWidget(m_content);
        delete m_content;
    }
    m_content = content;
    if (content) {
        // The content's background runs under the close button's strip; its
        // own layout starts below it.
        content->setContentsMargins(0, titleStripHeight, 0, 0);
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
    placeOverlays();
}

void FloatingPanel::placeOverlays()
{
    m_closeButton->move(6, 6);
    m_closeButton->raise();
    m_sizeGrip->move(width() - m_sizeGrip->width(), height() - m_sizeGrip->height());
    m_sizeGrip->raise();
}

void FloatingPanel::bringToFront(bool activate)
{
    WindowForward::bring(*this, activate);
}

void FloatingPanel::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    emit moved();
}

void FloatingPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
    emit resized();
}

void FloatingPanel::closeEvent(QCloseEvent *event)
{
    if (m_hidesOnClose) {
        event->accept(); // a top-level widget without WA_DeleteOnClose is only hidden
        return;
    }
    event->ignore();
    showMinimized();
}

void FloatingPanel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A move starts only once the pointer moves while pressed: handing a
    // mere click to the window manager leaves some (openbox) in a move
    // that follows the pointer until the next click.
    m_pressPoint = event->globalPosition().toPoint();
    event->accept();
}

void FloatingPanel::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton)) {
        m_pressPoint.reset();
        m_dragOffset.reset();
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint at = event->globalPosition().toPoint();
    if (m_pressPoint && (at - *m_pressPoint).manhattanLength() >= QApplication::startDragDistance()) {
        const QPoint grab = *m_pressPoint - frameGeometry().topLeft();
        m_pressPoint.reset();
        // Prefer the window system's own move; fall back to following the pointer.
        if (!windowHandle() || !windowHandle()->startSystemMove())
            m_dragOffset = grab;
    }
    if (m_dragOffset)
        move(at - *m_dragOffset);
    event->accept();
}

void FloatingPanel::mouseReleaseEvent(QMouseEvent *event)
{
    m_pressPoint.reset();
    m_dragOffset.reset();
    QWidget::mouseReleaseEvent(event);
}

void FloatingPanel::contextMenuEvent(QContextMenuEvent *event)
{
    emit contextMenuRequested(event->globalPos());
    event->accept();
}
