#include "platform/LoginItemAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Status = LoginItem::Status;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LoginItemAutostart, RegisterWritesAnAutostartEntryAndUnregisterRemovesIt)
{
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
    LoginItemAutostart item(dir.path(), dir.filePath("no-such-program"));
    EXPECT_EQ(item.status(), Status::notFound);
    QString error;
    EXPECT_FALSE(item.registerItem(&error));
    EXPECT_FALSE(QFile::exists(dir.filePath("kestrune.desktop")));
}

TEST(LoginItemAutostart, AnUnwritableFolderIsAFailureNotACrash)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    LoginItemAutostart item(dir.filePath("autostart"), QCoreApplication::applicationFilePath());
    QString error;
    EXPECT_FALSE(item.registerItem(&error));
}

TEST(LoginItemAutostart, ExecArgumentQuoting)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/usr/bin/kestrune", "/usr/bin/kestrune"},
        {"/opt/My Apps/kestrune", "\"/opt/My Apps/kestrune\""},
        {"/opt/100%/kestrune", "/opt/100%%/kestrune"},
        {"/opt/a$b/kestrune", "\"/opt/a\\\\$b/kestrune\""},
        {"/opt/a\"b/kestrune", "\"/opt/a\\\\\"b/kestrune\""},
        {"/opt/a\\b/kestrune", "\"/opt/a\\\\\\\\b/kestrune\""},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(LoginItemAutostart::execArgument(QString::fromUtf8(path)), QString::fromUtf8(expected))
            << path;
}

} // namespace
