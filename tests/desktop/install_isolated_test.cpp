// `make install` as a user runs it: the program, its desktop entry and its
// icon go where desktop programs live under the prefix, and the installed
// program registers its login item by its installed path, while one run
// from the build tree says that its entry points into the build tree.
// The programs start inside a private network namespace (isolated).

#include "RunningProgram.h"

#include <QFile>
#include <QFileInfo>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString installInto(const QTemporaryDir &prefixDir)
{
    const QString prefix = prefixDir.filePath(QStringLiteral("usr"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"),
                  {QStringLiteral("--install"), qEnvironmentVariable("KESTRUNE_BUILD_DIR"),
                   QStringLiteral("--prefix"), prefix});
    EXPECT_TRUE(install.waitForFinished(120000));
    EXPECT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
    return prefix;
}

QString builtProgram()
{
    return qEnvironmentVariable("KESTRUNE_BUILD_DIR") + QStringLiteral("/src/desktop/kestrune");
}

// Registers the login item at a first start and gives the autostart
// entry it wrote.
QByteArray firstStartEntry(RunningProgram &program, const QString &executable)
{
    QTemporaryDir home;
    program.start(home, QStringLiteral("offscreen"), executable);
    EXPECT_TRUE(program.waitForLine(QStringLiteral("[Login] Registered to open at login"))) << program.said();
    program.process.terminate();
    EXPECT_TRUE(program.ended());
    EXPECT_TRUE(program.endedCleanly());
    return readAll(home.filePath(QStringLiteral("config/autostart/kestrune.desktop")));
}

TEST(Install, PutsTheProgramItsEntryAndItsIconUnderThePrefix)
{
    QTemporaryDir prefixDir;
    const QString prefix = installInto(prefixDir);

    const QString program = prefix + QStringLiteral("/bin/kestrune");
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    const QByteArray entry = readAll(prefix + QStringLiteral("/share/applications/kestrune.desktop"));
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    EXPECT_TRUE(entry.contains("\nName=Kestrune\n"));
    EXPECT_TRUE(entry.contains(("\nExec=" + program + "\n").toUtf8())) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nIcon=kestrune\n"));
    QSvgRenderer icon(prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/kestrune.svg"));
    EXPECT_TRUE(icon.isValid());

    RunningProgram installed;
    const QByteArray login = firstStartEntry(installed, program);
    EXPECT_TRUE(login.contains(("\nExec=" + program + "\n").toUtf8())) << login.toStdString();
    EXPECT_FALSE(installed.logged(QStringLiteral("build tree"))) << installed.said();
}

TEST(Install, AProgramRunFromTheBuildTreeSaysItsLoginItemPointsThere)
{
    RunningProgram built;
    const QString program =
        qEnvironmentVariable("KESTRUNE_BUILD_DIR") + QStringLiteral("/src/desktop/kestrune");
    const QByteArray login = firstStartEntry(built, program);
    EXPECT_TRUE(login.contains(("\nExec=" + program + "\n").toUtf8())) << login.toStdString();
    EXPECT_TRUE(
        built.logged(QStringLiteral("[Login] Registered to open at login (the entry points into the build "
                                    "tree: ")
                     + program))
        << built.said();
}

// Started over ssh, by a service or at a login without a desktop, the
// installed program has no display: it says so and runs the hub, without a
// word about a panel nobody can see. A display variable that names no
// server counts as none.
TEST(Install, TheInstalledProgramRunsHeadlessWithoutADisplay)
{
    QTemporaryDir prefixDir;
    const QString program = installInto(prefixDir) + QStringLiteral("/bin/kestrune");
    for (const QString &display : {QString(), QStringLiteral(":97")}) {
        SCOPED_TRACE(display.isNull() ? "no DISPLAY" : "DISPLAY=:97");
        QTemporaryDir home;
        RunningProgram hub;
        hub.start(home, QString(), program, true,
                  {{QStringLiteral("DISPLAY"), display}, {QStringLiteral("WAYLAND_DISPLAY"), QString()}});
        EXPECT_TRUE(
            hub.waitForLine(QStringLiteral("[Kestrune] No display could be opened: running headless")))
            << hub.said() << hub.errorLines.join(u'\n').toStdString();
        // The start-up task ran: the hub is up behind the invisible panel.
        EXPECT_TRUE(hub.waitForLine(QStringLiteral("[HomeKit] Bridge"))) << hub.said();
        EXPECT_FALSE(hub.logged(QStringLiteral("right-click"))) << hub.said();
        hub.process.terminate();
        EXPECT_TRUE(hub.ended());
        EXPECT_TRUE(hub.endedCleanly()) << hub.said();
    }
}

// "Open at Login" follows the program: an installed start takes over an
// entry that starts the build tree's program, and a later start from the
// build tree leaves the installed program's entry alone.
TEST(Install, TheLoginEntryFollowsTheInstalledProgram)
{
    QTemporaryDir prefixDir;
    const QString installed = installInto(prefixDir) + QStringLiteral("/bin/kestrune");
    QTemporaryDir home;
    const QString entryPath = home.filePath(QStringLiteral("config/autostart/kestrune.desktop"));
    const auto startAndStop = [&](const QString &program, const QString &line) {
        RunningProgram hub;
        hub.start(home, QStringLiteral("offscreen"), program);
        EXPECT_TRUE(hub.waitForLine(line)) << hub.said();
        EXPECT_TRUE(hub.waitForLine(QStringLiteral("[HomeKit] Bridge"))) << hub.said();
        hub.process.terminate();
        EXPECT_TRUE(hub.ended());
        return hub.lines;
    };
    startAndStop(builtProgram(), QStringLiteral("[Login] Registered to open at login"));
    EXPECT_TRUE(readAll(entryPath).contains(("\nExec=" + builtProgram() + "\n").toUtf8()));

    startAndStop(installed,
                 QStringLiteral("[Login] Open at Login now starts this program (it started ") + builtProgram()
                     + QLatin1Char(')'));
    EXPECT_TRUE(readAll(entryPath).contains(("\nExec=" + installed + "\n").toUtf8()))
        << readAll(entryPath).toStdString();

    const QStringList again = startAndStop(builtProgram(), QStringLiteral("[HomeKit] Bridge"));
    EXPECT_TRUE(readAll(entryPath).contains(("\nExec=" + installed + "\n").toUtf8()))
        << readAll(entryPath).toStdString();
    for (const QString &line : again)
        EXPECT_FALSE(line.startsWith(QStringLiteral("[Login]"))) << line.toStdString();
}

} // namespace
