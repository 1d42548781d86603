#include "desktop/widgets/WindowForward.h"

#include <QGuiApplication>
#include <QWidget>

namespace WindowForward {

bool hasWindowSystem()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void bring(QWidget &window, bool activate)
{
    if (window.isMinimized())
        window.showNormal();
    else
        window.show();
    // The offscreen platform keeps no stacking order and says so for every
    // raise; it does keep track of the active window.
    if (hasWindowSystem())
        window.raise();
    if (activate)
        window.activateWindow();
}

} // namespace WindowForward
