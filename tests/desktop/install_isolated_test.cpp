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
    const QString prefix = prefixDir.filePath(QStringLiteral("usr"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"),
                  {QStringLiteral("--install"), qEnvironmentVariable("KESTRUNE_BUILD_DIR"),
                   QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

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

} // namespace
