/*
 * Works out which display a window frame belongs to and moves frames back onto a display, using
 * the screen list that QGuiApplication reports. screenOf picks a screen by overlap, and
 * nearestScreen falls back to distance when nothing overlaps. keptOnScreen then clamps the frame
 * into the chosen screen's usable area through keptInside. The Qt subclass emits changed when a
 * screen is added, removed, made primary or changes geometry, so callers ask again after that
 * signal.
 */
#include "platform/ScreenLayoutQt.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

// Picks the screen with the largest overlap; a tie keeps the earlier screen, and a frame touching
// no screen gives none because an area must beat zero. Areas are qint64 so a huge frame cannot
// overflow int.
std::optional<ScreenInfo> ScreenLayout::screenOf(const QRect &frame) const
{
    std::optional<ScreenInfo> best;
    qint64 bestArea = 0;
    for (const ScreenInfo &screen : screens()) {
        const QRect common = screen.frame.intersected(frame);
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

std::optional<ScreenInfo> ScreenLayout::nearestScreen(const QRect &frame) const
{
    if (std::optional<ScreenInfo> holding = screenOf(frame))
        return holding;
    std::optional<ScreenInfo> best;
    qint64 bestDistance = 0;
    const QPoint centre = frame.center();
    for (const ScreenInfo &screen : screens()) {
        const QRect area = screen.usable();
        // dx and dy are the centre's distance from the usable area, zero along an axis the centre
        // lies within; a centre x of -50 against left 0 gives dx 50. An empty screen list gives no
        // screen.
        const qint64 dx = centre.x() < area.left() ? area.left() - centre.x()
            : centre.x() > area.right()            ? centre.x() - area.right()
                                                   : 0;
        const qint64 dy = centre.y() < area.top() ? area.top() - centre.y()
            : centre.y() > area.bottom()          ? centre.y() - area.bottom()
                                                  : 0;
        const qint64 distance = dx * dx + dy * dy;
        if (!best || distance < bestDistance) {
            best = screen;
            bestDistance = distance;
        }
    }
    return best;
}

QRect ScreenLayout::keptOnScreen(const QRect &frame) const
{
    const std::optional<ScreenInfo> screen = nearestScreen(frame);
    if (!screen)
        return frame;
    return keptInside(frame, screen->usable());
}

QRect ScreenLayout::keptInside(const QRect &frame, const QRect &area)
{
    if (area.isEmpty() || area.contains(frame))
        return frame;
    // Shrinks the frame to fit, then slides it in. right() is left plus width minus one, hence the
    // +1: in an area 1920 wide, a 400-wide frame at x 1800 moves to x 1520.
    QRect kept(frame.topLeft(), frame.size().boundedTo(area.size()));
    kept.moveLeft(std::clamp(kept.left(), area.left(), area.right() + 1 - kept.width()));
    kept.moveTop(std::clamp(kept.top(), area.top(), area.bottom() + 1 - kept.height()));
    return kept;
}

ScreenLayoutQt::ScreenLayoutQt(QObject *parent)
    : ScreenLayout(parent)
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    for (QScreen *screen : QGuiApplication::screens())
        watch(screen);
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen *screen) {
        // The new screen is watched before changed is emitted, so its later geometry changes are
        // reported too.
        watch(screen);
        emit changed();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &ScreenLayout::changed);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &ScreenLayout::changed);
}

void ScreenLayoutQt::watch(QScreen *screen)
{
    connect(screen, &QScreen::geometryChanged, this, &ScreenLayout::changed);
}

QList<ScreenInfo> ScreenLayoutQt::screens() const
{
    QList<ScreenInfo> result;
    // Without a QGuiApplication the list is empty, and keptOnScreen then returns every frame
    // unchanged.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return result;
    for (QScreen *screen : QGuiApplication::screens())
        result.append({screen->geometry(), displayNumber(*screen), screen->availableGeometry()});
    return result;
}

std::optional<quint32> ScreenLayoutQt::displayNumber(const QScreen &screen)
{
    const QString identity = screen.name() + u'\n' + screen.manufacturer() + u'\n' + screen.model() + u'\n'
        + screen.serialNumber();
    if (screen.name().isEmpty())
        return std::nullopt;
    // FNV-1a: stable across runs, unlike qHash.
    quint32 hash = 2166136261u;
    for (char byte : identity.toUtf8()) {
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash; // 0 means "no display number" in the saved position
}
