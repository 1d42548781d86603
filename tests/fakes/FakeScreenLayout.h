/*
 * Serves a screen list the test sets; replacing it emits changed() unless notify is false.
 */
#pragma once

#include "platform/ScreenLayout.h"

// Screens the test connects, moves and disconnects.
class FakeScreenLayout final : public ScreenLayout
{
public:
    QList<ScreenInfo> screens() const override { return m_screens; }
    // With notify false, screens() returns the new list but no listener is told of the change.
    void setScreens(QList<ScreenInfo> screens, bool notify = true)
    {
        m_screens = std::move(screens);
        if (notify)
            emit changed();
    }

private:
    QList<ScreenInfo> m_screens;
};
