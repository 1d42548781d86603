#pragma once

// python-dbusmock's BlueZ on the private system bus of the with-system-bus
// wrapper. The tests drive it through its own Python D-Bus binding, so their
// requests never go through the code under test.

#include "fakes/Waiting.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QProcess>

#include <gtest/gtest.h>

namespace MockBlueZ {

// Starts the mock in `process` and waits until it owns "org.bluez": the
// previous test's mock may still hold the name for a moment after it exited.
inline bool start(QProcess &process)
{
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                   QStringLiteral("--template"), QStringLiteral("bluez5")});
    if (!process.waitForStarted(10000))
        return false;
    const qint64 pid = process.processId();
    return waitFor([&] {
        const QDBusReply<uint> owner =
            QDBusConnection::systemBus().interface()->servicePid(QStringLiteral("org.bluez"));
        return owner.isValid() && qint64(owner.value()) == pid;
    });
}

// Runs `code` with `mock(path)`, `props(path)` and `bluez` at hand and gives
// what it printed.
inline QString mock(const QString &code)
{
    const QString prelude = QStringLiteral(
        "import dbus\n"
        "bus = dbus.SystemBus()\n"
        "def mock(p): return dbus.Interface(bus.get_object('org.bluez', p), 'org.freedesktop.DBus.Mock')\n"
        "def props(p): return dbus.Interface(bus.get_object('org.bluez', p), 'org.freedesktop.DBus.Properties')\n"
        "bluez = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')\n");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), prelude + code});
    if (!python.waitForFinished(10000)) {
        python.kill();
        python.waitForFinished();
        ADD_FAILURE() << "mock script timed out: " << code.toStdString();
        return {};
    }
    EXPECT_EQ(python.exitCode(), 0) << code.toStdString() << "\n"
                                    << python.readAllStandardError().toStdString();
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

} // namespace MockBlueZ
