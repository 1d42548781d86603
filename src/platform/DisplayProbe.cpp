/*
 * Checks whether a Wayland compositor or an X server answers by opening a real connection and
 * closing it again at once. Wayland is tried first, and X only when Wayland does not answer. The
 * form without arguments reads WAYLAND_DISPLAY, DISPLAY and XDG_RUNTIME_DIR from the environment.
 * The three-argument form takes those values directly.
 */
#include "platform/DisplayProbe.h"

#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

namespace {

bool waylandAnswers(const QByteArray &display, const QByteArray &runtimeDir)
{
    // An empty name means no Wayland display is set.
    if (display.isEmpty())
        return false;
    // A relative name lies in the runtime folder, as libwayland resolves it.
    const QByteArray path = display.startsWith('/') ? display : runtimeDir + '/' + display;
    // A relative name cannot be resolved without a runtime folder.
    if (runtimeDir.isEmpty() && !display.startsWith('/'))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address must keep its final NUL. A path as long as sun_path, such as 108 bytes on
    // Linux, is refused rather than cut short.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // SOCK_CLOEXEC keeps the probe socket out of any child process started at the same moment.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Whether connect succeeds is the whole test: nothing is sent over the socket.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool xAnswers(const QByteArray &display)
{
    if (display.isEmpty())
        return false;
    // The same connection the toolkit would make, authorisation included.
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    // A connection that comes back in an error state counts as no display. It is still
    // disconnected below so that it is freed.
    const bool connected = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return connected;
}

} // namespace

namespace DisplayProbe {

bool canOpenDisplay(const QByteArray &waylandDisplay, const QByteArray &xDisplay,
                    const QByteArray &runtimeDir)
{
    return waylandAnswers(waylandDisplay, runtimeDir) || xAnswers(xDisplay);
}

bool canOpenDisplay()
{
    return canOpenDisplay(qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), qgetenv("XDG_RUNTIME_DIR"));
}

} // namespace DisplayProbe
