#pragma once

#include <QList>
#include <QObject>
#include <QRect>

#include <optional>

// One connected display: its frame in global coordinates (origin at the
// top-left corner of the primary screen, y growing downwards) and its display
// number, a stable 32-bit identity that is absent when the platform names no
// screen.
struct ScreenInfo
{
    QRect frame;
    std::optional<quint32> displayNumber;
    // The part of the frame that docks and panels leave free; empty when
    // the platform does not tell (then the whole frame counts).
    QRect available;

    QRect usable() const { return available.isEmpty() ? frame : available; }

    bool operator==(const ScreenInfo &) const = default;
};

// The connected displays, primary first. Main thread only.
class ScreenLayout : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QList<ScreenInfo> screens() const = 0;

    // The screen that holds the largest part of `frame`; none when the frame
    // lies off every screen. Ties go to the earlier screen.
    std::optional<ScreenInfo> screenOf(const QRect &frame) const;
    // screenOf(), or for a frame off every screen the screen closest to it.
    std::optional<ScreenInfo> nearestScreen(const QRect &frame) const;
    // `frame` moved (and, when larger, shrunk) until it lies wholly in the
    // usable part of its nearest screen; unchanged without screens.
    QRect keptOnScreen(const QRect &frame) const;
    // `frame` moved (and, when larger, shrunk) until it lies wholly in
    // `area`; unchanged when it already does or `area` is empty.
    static QRect keptInside(const QRect &frame, const QRect &area);

signals:
    // A display was connected, disconnected, rearranged or resized.
    void changed();
};
