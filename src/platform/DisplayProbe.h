#pragma once

#include <QByteArray>

// Whether the windowing system named by the environment answers: a Wayland
// compositor at $WAYLAND_DISPLAY or an X server at $DISPLAY. A start over
// ssh, from a service or at a login without a desktop has neither, and the
// GUI toolkit would end the process where it could run the hub headless.
namespace DisplayProbe {

// True when a connection to the Wayland or X display could be opened.
bool canOpenDisplay(const QByteArray &waylandDisplay, const QByteArray &xDisplay,
                    const QByteArray &runtimeDir);
// The same for this process's environment.
bool canOpenDisplay();

} // namespace DisplayProbe
