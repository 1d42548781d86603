#include "desktop/panel/PanelPositionMemory.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

PanelPositionMemory::PanelPositionMemory(Preferences &preferences, ScreenLayout &screens)
    : m_preferences(preferences)
    , m_screens(screens)
{
}

void PanelPositionMemory::save(const QRect &panelFrame)
{
    const std::optional<ScreenInfo> screen = m_screens.screenOf(panelFrame);
    if (!screen)
        return;
    const QRect &s = screen->frame;
    // A write that fails says so in its own line; it costs the panel no
    // more than its place at the next launch.
    (void)m_preferences.setValue(relativeOriginXKey, double(panelFrame.x() - s.x()));
    (void)m_preferences.setValue(relativeOriginYKey, double(panelFrame.y() - s.y()));
    (void)m_preferences.setValue(widthKey, double(panelFrame.width()));
    (void)m_preferences.setValue(heightKey, double(panelFrame.height()));
    (void)m_preferences.setValue(screenFrameKey, rectText(s));
    if (screen->displayNumber)
        (void)m_preferences.setValue(displayIDKey, qint64(*screen->displayNumber));
}

std::optional<ScreenInfo> PanelPositionMemory::findSavedScreen() const
{
    const QList<ScreenInfo> screens = m_screens.screens();
    const qint64 displayID = m_preferences.intValue(displayIDKey);
    if (displayID > 0 && displayID <= qint64(std::numeric_limits<quint32>::max())) {
        for (const ScreenInfo &screen : screens) {
            if (screen.displayNumber == quint32(displayID))
                return screen;
        }
    }
    if (m_preferences.value(screenFrameKey).typeId() == QMetaType::QString) {
        const QRect frame = rectFromText(m_preferences.stringValue(screenFrameKey));
        for (const ScreenInfo &screen : screens) {
            // Exact equality of origin and size; the zero rectangle of a
            // text that did not parse matches no real screen.
            if (screen.frame == frame && !frame.isEmpty())
                return screen;
        }
    }
    return std::nullopt;
}

namespace {

// A saved coordinate as a whole number of pixels; what does not fit counts as 0.
int coordinate(double value)
{
    if (!std::isfinite(value) || std::abs(value) > 1e6)
        return 0;
    return int(std::lround(value));
}

} // namespace

QPoint PanelPositionMemory::savedOriginOn(const ScreenInfo &screen) const
{
    return screen.frame.topLeft()
        + QPoint(coordinate(m_preferences.doubleValue(relativeOriginXKey)),
                 coordinate(m_preferences.doubleValue(relativeOriginYKey)));
}

std::optional<QRect> PanelPositionMemory::launchFrame() const
{
    if (!m_preferences.contains(relativeOriginXKey))
        return std::nullopt;
    const std::optional<ScreenInfo> screen = findSavedScreen();
    if (!screen)
        return std::nullopt;
    const int w = coordinate(m_preferences.doubleValue(widthKey));
    const int h = coordinate(m_preferences.doubleValue(heightKey));
    return fittedInto(
        *screen, QRect(savedOriginOn(*screen), QSize(w > 0 ? w : defaultWidth, h > 0 ? h : defaultHeight)));
}

std::optional<QRect> PanelPositionMemory::frameOnSavedScreen(const QRect &current) const
{
    if (!m_preferences.contains(relativeOriginXKey))
        return std::nullopt;
    const std::optional<ScreenInfo> saved = findSavedScreen();
    if (!saved)
        return std::nullopt;
    const std::optional<ScreenInfo> now = m_screens.screenOf(current);
    const std::optional<quint32> nowNumber = now ? now->displayNumber : std::nullopt;
    if (nowNumber == saved->displayNumber)
        return std::nullopt;
    return fittedInto(*saved, QRect(savedOriginOn(*saved), current.size()));
}

QRect PanelPositionMemory::fittedInto(const ScreenInfo &screen, const QRect &frame)
{
    // A place saved on a larger screen (or beside docks that have since
    // grown) would leave part of the panel, and its resize grip, out of
    // reach: it is moved, and if need be shrunk, into the usable area.
    return ScreenLayout::keptInside(frame, screen.usable());
}

QString PanelPositionMemory::rectText(const QRect &rect)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

QRect PanelPositionMemory::rectFromText(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral(R"(^\{\{(-?\d{1,7}), (-?\d{1,7})\}, \{(\d{1,7}), (\d{1,7})\}\}$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return QRect();
    return QRect(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(),
                 match.captured(4).toInt());
}
