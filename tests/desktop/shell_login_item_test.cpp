/*
 * Tests LoginItemAutostart, which keeps a desktop-entry file in an autostart folder so a program
 * starts at login. Each test points the object at a folder inside a QTemporaryDir, so the user's
 * real configuration is never touched. It then checks the file the object writes, or the status it
 * reads from files the test wrote itself. The cases cover registering and removing, entries a user
 * may have edited, a missing executable, an unwritable folder, the escaping of the Exec value and
 * reading it back, and followProgram's rewriting of an entry that starts another copy of the
 * program.
 */
#include "platform/LoginItemAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Status = LoginItem::Status;

// Gives an empty array when the file cannot be opened, so a missing entry makes the content checks
// fail instead of stopping the test.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LoginItemAutostart, RegisterWritesAnAutostartEntryAndUnregisterRemovesIt)
{
    // The autostart subfolder does not exist yet, so registerItem has to create it; the program is
    // the test binary itself, a real executable.
    QTemporaryDir config;
    const QString dir = config.filePath("autostart");
    LoginItemAutostart item(dir, QCoreApplication::applicationFilePath());
    EXPECT_EQ(item.status(), Status::notRegistered);

    QString error;
    EXPECT_TRUE(item.registerItem(&error)) << error.toStdString();
    EXPECT_EQ(item.status(), Status::enabled);
    const QByteArray text = readAll(dir + "/kestrune.desktop");
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_TRUE(text.contains(
        ("\nExec=" + LoginItemAutostart::execArgument(QCoreApplication::applicationFilePath()) + "\n")
            .toUtf8()));

    EXPECT_TRUE(item.unregisterItem(&error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(dir + "/kestrune.desktop"));
    EXPECT_EQ(item.status(), Status::notRegistered);
    EXPECT_TRUE(item.unregisterItem(&error)) << error.toStdString(); // nothing to remove is no failure
}

TEST(LoginItemAutostart, StatusReadsTheEntryTheUserLeft)
{
    struct Case
    {
        const char *contents;
        Status status;
    };
    // Only the first case, with Type, Exec and no switch-off key, reads as enabled. Every other
    // case lacks something or carries Hidden=true or X-GNOME-Autostart-enabled=false, and bytes
    // that form no entry at all, and all of them read as notRegistered rather than as an error.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/kestrune\n", Status::enabled},
        {"[Desktop Entry]\nExec=/usr/bin/kestrune\nHidden=true\n", Status::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/kestrune\nX-GNOME-Autostart-enabled=false\n", Status::notRegistered},
        {"[Desktop Entry]\nName=Kestrune\n", Status::notRegistered},
        {"[Other Group]\nExec=/usr/bin/kestrune\n", Status::notRegistered},
        {"\xff\xfe garbage", Status::notRegistered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents);
        // A fresh folder for each case, so one case's file never reaches the next.
        QTemporaryDir dir;
        QFile file(dir.filePath("kestrune.desktop"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.contents);
        file.close();
        EXPECT_EQ(LoginItemAutostart(dir.path(), QCoreApplication::applicationFilePath()).status(), c.status);
    }
}

TEST(LoginItemAutostart, WithoutAnExecutableItCannotRegister)
{
    QTemporaryDir dir;
    // The program path names a file that is never created, so status is notFound rather than
    // notRegistered, and registration must fail without leaving an entry behind.
    LoginItemAutostart item(dir.path(), dir.filePath("no-such-program"));
    EXPECT_EQ(item.status(), Status::notFound);
    QString error;
    EXPECT_FALSE(item.registerItem(&error));
    EXPECT_FALSE(QFile::exists(dir.filePath("kestrune.desktop")));
}

TEST(LoginItemAutostart, AnUnwritableFolderIsAFailureNotACrash)
{
    QTemporaryDir dir;
    // A plain file sits where the folder must be created; the test only asks that registerItem
    // return false.
    QFile blocker(dir.filePath("autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    LoginItemAutostart item(dir.filePath("autostart"), QCoreApplication::applicationFilePath());
    QString error;
    EXPECT_FALSE(item.registerItem(&error));
}

TEST(LoginItemAutostart, ExecArgumentQuoting)
{
    // The expected strings trace the escaping. A plain path stays bare, and a space forces double
    // quotes. A percent sign is doubled (100% becomes 100%%) and needs no quotes. A dollar sign,
    // quote or backslash forces quotes and gets a backslash that is itself written doubled, so "$"
    // becomes two backslashes then "$", and one backslash becomes four.
    const std::pair<const char *, const char *> cases[] = {
        {"/usr/bin/kestrune", "/usr/bin/kestrune"},
        {"/opt/My Apps/kestrune", "\"/opt/My Apps/kestrune\""},
        {"/opt/100%/kestrune", "/opt/100%%/kestrune"},
        {"/opt/a$b/kestrune", "\"/opt/a\\\\$b/kestrune\""},
        {"/opt/a\"b/kestrune", "\"/opt/a\\\\\"b/kestrune\""},
        {"/opt/a\\b/kestrune", "\"/opt/a\\\\\\\\b/kestrune\""},
    };
    // Each expected string is also passed to execProgram with an argument after it, which must
    // drop the argument and undo the quoting and escaping to give back the original path.
    for (const auto &[path, expected] : cases) {
        EXPECT_EQ(LoginItemAutostart::execArgument(QString::fromUtf8(path)), QString::fromUtf8(expected))
            << path;
        // Read back, an entry names the program it was written for.
        EXPECT_EQ(LoginItemAutostart::execProgram(QString::fromUtf8(expected) + QStringLiteral(" --flag")),
                  QString::fromUtf8(path));
    }
}

// An installed program takes over an entry that starts another copy of it;
// one in a build tree never does, and an entry that is off or missing, or
// already starts this program (by any path), stays as it is.
TEST(LoginItemAutostart, AnInstalledProgramTakesOverAnEntryThatStartsAnotherCopy)
{
    QTemporaryDir root;
    // Copies the test binary to a path under root, making the folders first, so each copy is a
    // real executable at its own path.
    const auto program = [&](const QString &relative) {
        const QString path = root.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile::copy(QCoreApplication::applicationFilePath(), path);
        return path;
    };
    const QString installed = program(QStringLiteral("usr/local/bin/kestrune"));
    const QString spaced = program(QStringLiteral("opt/My Apps/kestrune"));
    const QString built = program(QStringLiteral("clone/build/release/src/desktop/kestrune"));
    // An empty CMakeCache.txt goes in the build folder above the built copy, so that copy's tree
    // looks like a build tree.
    QFile cache(root.filePath(QStringLiteral("clone/build/release/CMakeCache.txt")));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.close();
    const QString link = root.filePath(QStringLiteral("kestrune-link"));
    // A symbolic link to the installed copy: an entry naming the link already starts this program,
    // so that case stays untouched even with an extra argument.
    ASSERT_TRUE(QFile::link(installed, link));

    struct Case
    {
        QString self;
        QByteArray entry; // empty: no entry
        QString previous; // what the entry started, when it is rewritten
    };
    const QByteArray enabled = "[Desktop Entry]\nType=Application\nExec=";
    // Only the first two cases rewrite the entry: one that starts the built copy, and one naming a
    // path that no longer exists; previous then receives the program the old Exec named. The rest
    // leave the file as written and previous empty: an entry naming this program directly, through
    // the link, or quoted with a space; a hidden entry; no entry; and the built copy as self.
    const Case cases[] = {
        {installed, enabled + built.toUtf8() + "\n", built},
        {installed, enabled + "/gone/kestrune\n", QStringLiteral("/gone/kestrune")},
        {installed, enabled + installed.toUtf8() + "\n", {}},
        {installed, enabled + link.toUtf8() + " --minimized\n", {}},
        {spaced, enabled + LoginItemAutostart::execArgument(spaced).toUtf8() + "\n", {}},
        {installed, enabled + built.toUtf8() + "\nHidden=true\n", {}},
        {installed, {}, {}},
        {built, enabled + installed.toUtf8() + "\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.self + QStringLiteral(" with ") + QString::fromUtf8(c.entry)).toStdString());
        QTemporaryDir dir;
        const QString entryPath = dir.filePath(QStringLiteral("kestrune.desktop"));
        if (!c.entry.isEmpty()) {
            QFile file(entryPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.entry);
        }
        LoginItemAutostart item(dir.path(), c.self);
        // previous starts non-empty, so the test shows followProgram clears it when it rewrites
        // nothing instead of leaving the caller's value.
        QString previous = QStringLiteral("stale");
        QString error;
        EXPECT_TRUE(item.followProgram(&previous, &error)) << error.toStdString();
        EXPECT_EQ(previous, c.previous);
        // Byte-for-byte equality also covers the no-entry case, since readAll of a missing file
        // gives the same empty array as the empty entry.
        if (c.previous.isEmpty()) {
            EXPECT_EQ(readAll(entryPath), c.entry);
        } else {
            // A rewritten entry must carry the Exec value escaped for the new program and read
            // back as enabled.
            EXPECT_TRUE(readAll(entryPath).contains(
                ("\nExec=" + LoginItemAutostart::execArgument(c.self) + "\n").toUtf8()));
            EXPECT_EQ(item.status(), Status::enabled);
        }
    }
}

} // namespace
