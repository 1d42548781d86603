#include "desktop/widgets/WindowPlacement.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace WindowPlacement {

namespace {

qint64 area(const QRect &rect)
{
    return rect.isEmpty() ? 0 : qint64(rect.width()) * rect.height();
}

int clampTo(int value, int low, int high)
{
    return high < low ? low : std::clamp(value, low, high);
}

// The window's frame in `room` (a strip beside the panel), as large as the
// room allows up to `preferred`, and as close to the panel as it can be:
// `along` is where the panel begins along the strip.
std::optional<QRect> inRoom(const QRect &room, const QSize &preferred, const QSize &minimum, bool vertical,
                            bool towardsEnd, int along)
{
    if (room.width() < minimum.width() || room.height() < minimum.height())
        return std::nullopt;
    const QSize size = preferred.boundedTo(room.size());
    QRect frame(QPoint(), size);
    if (vertical) {
        // A strip to the right or left: touch the panel's side, top at the panel's top.
        frame.moveLeft(towardsEnd ? room.left() : room.right() - size.width() + 1);
        frame.moveTop(clampTo(along, room.top(), room.bottom() - size.height() + 1));
    } else {
        frame.moveTop(towardsEnd ? room.top() : room.bottom() - size.height() + 1);
        frame.moveLeft(clampTo(along, room.left(), room.right() - size.width() + 1));
    }
    return frame;
}

} // namespace

QRect besidePanel(const QRect &panel, const QSize &preferred, const QSize &minimum, const QRect &screen)
{
    const QSize least = minimum.boundedTo(preferred);
    // The four strips of the screen beside the panel, in the order they are tried.
    const QRect right(QPoint(panel.right() + 1 + kGap, screen.top()), screen.bottomRight());
    const QRect left(screen.topLeft(), QPoint(panel.left() - 1 - kGap, screen.bottom()));
    const QRect below(QPoint(screen.left(), panel.bottom() + 1 + kGap), screen.bottomRight());
    const QRect above(screen.topLeft(), QPoint(screen.right(), panel.top() - 1 - kGap));
    const std::array<std::optional<QRect>, 4> candidates{
        inRoom(right, preferred, least, true, true, panel.top()),
        inRoom(left, preferred, least, true, false, panel.top()),
        inRoom(below, preferred, least, false, true, panel.left()),
        inRoom(above, preferred, least, false, false, panel.left()),
    };
    std::optional<QRect> best;
    for (const std::optional<QRect> &candidate : candidates) {
        if (!candidate)
            continue;
        if (candidate->size() == preferred)
            return *candidate;
        if (!best || area(*candidate) > area(*best))
            best = candidate;
    }
    if (best)
        return *best;

    // No side has room: the corner of the screen that covers the least of
    // the panel, and of those the one farthest from it.
    const QSize size = preferred.boundedTo(screen.size());
    const std::array<QPoint, 4> corners{
        screen.topLeft(),
        QPoint(screen.right() - size.width() + 1, screen.top()),
        QPoint(screen.left(), screen.bottom() - size.height() + 1),
        QPoint(screen.right() - size.width() + 1, screen.bottom() - size.height() + 1),
    };
    QRect chosen;
    qint64 chosenCover = 0;
    double chosenDistance = 0;
    for (const QPoint &corner : corners) {
        const QRect frame(corner, size);
        const qint64 cover = area(frame.intersected(panel));
        const QPointF apart = QPointF(frame.center() - panel.center());
        const double distance = std::hypot(apart.x(), apart.y());
        if (chosen.isNull() || cover < chosenCover || (cover == chosenCover && distance > chosenDistance)) {
            chosen = frame;
            chosenCover = cover;
            chosenDistance = distance;
        }
    }
    return chosen;
}

void placeBesidePanel(QWidget &window, const QWidget &panel)
{
    QScreen *screen = panel.screen();
    if (!screen || !panel.isVisible())
        return;
    // Before the window manager has framed a window its frame is not known;
    // allow for a title bar and thin borders as window managers draw them.
    const QMargins decoration = window.isVisible() && window.frameGeometry() != window.geometry()
        ? QMargins(window.geometry().left() - window.frameGeometry().left(),
                   window.geometry().top() - window.frameGeometry().top(),
                   window.frameGeometry().right() - window.geometry().right(),
                   window.frameGeometry().bottom() - window.geometry().bottom())
        : QMargins(4, 32, 4, 4);
    const QSize extra(decoration.left() + decoration.right(), decoration.top() + decoration.bottom());
    const QSize minimum = window.minimumSize().expandedTo(window.minimumSizeHint());
    // A window not sized yet would take its size hint when shown.
    const QSize wanted =
        (window.testAttribute(Qt::WA_Resized) ? window.size() : window.sizeHint()).expandedTo(minimum);
    const QRect frame =
        besidePanel(panel.frameGeometry(), wanted + extra, minimum + extra, screen->availableGeometry());
    window.resize(frame.size() - extra);
    window.move(frame.topLeft()); // a top-level window's position is its frame's
}

} // namespace WindowPlacement
