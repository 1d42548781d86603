#pragma once

#include "platform/Preferences.h"
#include "platform/ScreenLayout.h"
#include "platform/SettingsKeys.h"

#include <QRect>
#include <QString>

#include <optional>

// Where the floating panel was, relative to the screen it was on, kept in six
// preferences. The screen is remembered by display number first and by its
// frame second. Coordinates are Qt's global ones (origin at the primary
// screen's top-left corner, y downwards); a frame's origin is its top-left.
class PanelPositionMemory
{
public:
    static inline const QString &screenFrameKey = SettingsKeys::panelSavedScreenFrame;
    static inline const QString &displayIDKey = SettingsKeys::panelSavedDisplayID;
    static inline const QString &relativeOriginXKey = SettingsKeys::panelRelativeOriginX;
    static inline const QString &relativeOriginYKey = SettingsKeys::panelRelativeOriginY;
    static inline const QString &widthKey = SettingsKeys::panelSavedWidth;
    static inline const QString &heightKey = SettingsKeys::panelSavedHeight;

    static constexpr int defaultWidth = 272;
    static constexpr int defaultHeight = 300;

    PanelPositionMemory(Preferences &preferences, ScreenLayout &screens);

    // Writes all keys from the panel's frame and the screen it is on; the
    // display number only when that screen has one. Nothing when the panel
    // is on no screen.
    void save(const QRect &panelFrame);

    // The connected screen that matches the saved one, or none.
    std::optional<ScreenInfo> findSavedScreen() const;

    // Where the panel goes at launch; none means "centre it". The saved size
    // is applied (0 or less takes the default size), and a frame that does
    // not fit the saved screen's usable area is moved, and if need be
    // shrunk, into it.
    std::optional<QRect> launchFrame() const;

    // Where the panel at `current` should move after the screens changed:
    // onto the saved screen at the saved relative origin with its current
    // size (fitted into that screen's usable area), when it is on another
    // screen than the saved one; else none.
    std::optional<QRect> frameOnSavedScreen(const QRect &current) const;

    // The rectangle's text form "{{x, y}, {w, h}}" and back; text that does
    // not parse gives the zero rectangle.
    static QString rectText(const QRect &rect);
    static QRect rectFromText(const QString &text);

private:
    static QRect fittedInto(const ScreenInfo &screen, const QRect &frame);
    QPoint savedOriginOn(const ScreenInfo &screen) const;

    Preferences &m_preferences;
    ScreenLayout &m_screens;
};
