// Replacing files on real file systems that refuse: a tmpfs filled to the
// last page and a read-only bind mount. The old file must survive byte for
// byte and the failure must be reported.
#include "platform/AtomicFile.h"
#include "platform/LoginItemAutostart.h"

#include "fakes/ScratchFileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A file that cannot be opened reads as "<missing>", so a vanished file fails the comparison
// instead of matching empty contents.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// ASSERT inside a void helper only returns from the helper; the calling test keeps running.
void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Everything in `folder` but the filler.
QStringList entries(const QString &folder)
{
    // QDir::Hidden is included so that a leftover temporary whose name starts with a dot would
    // still be listed.
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

class AtomicFileTest : public ::testing::Test
{
protected:
    // Every test needs the scratch file system mounted; if it is not, the test stops here with the
    // reason.
    void SetUp() override { ASSERT_TRUE(fs.ok()) << fs.error().toStdString(); }

    ScratchFileSystem fs;
};

// The file is replaced with owner-only permissions, then copied to ".bad". Afterwards only the two
// named files may remain in the folder.
TEST_F(AtomicFileTest, ReplacesTheFileWithTheGivenPermissions)
{
    const QString path = fs.filePath("state.json");
    put(path, "old");
    QString error;
    ASSERT_TRUE(
        AtomicFile::write(path, "new contents", &error, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        << error.toStdString();
    EXPECT_EQ(contents(path), "new contents");
    const auto permissions = QFileInfo(path).permissions();
    EXPECT_TRUE(permissions.testFlag(QFileDevice::ReadOwner)
                && permissions.testFlag(QFileDevice::WriteOwner));
    EXPECT_FALSE(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        << "readable by its owner alone";
    ASSERT_TRUE(AtomicFile::copy(path, path + ".bad", &error)) << error.toStdString();
    EXPECT_EQ(contents(path + ".bad"), "new contents");
    EXPECT_EQ(entries(fs.path()), QStringList({"state.json", "state.json.bad"}));
}

TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldFileByteForByte)
{
    // A short file fits in Qt's write buffer, so only the final flush fails:
    // the case QSaveFile::commit() reports as a success on Qt 6.4.
    const QByteArray old = "{\"identifier\":\"AA:BB:CC:DD:EE:FF\"}";
    struct Case
    {
        const char *name;
        QByteArray data;
        std::function<void(ScratchFileSystem &, const QString &folder)> fault;
        // The 34-byte old file is small enough to copy into the space left in the "one page left"
        // case only.
        bool copyFits = false; // the short old file still fits in what is left
    };
    // Four faults: a full disk where a short write fails only at the final flush, a full disk
    // where a long write fails mid-write, a single page free for 6000 bytes, and a folder that
    // cannot be written to.
    const QList<Case> cases = {
        {"full disk, short file", QByteArray(200, 'n'),
         [](ScratchFileSystem &f, const QString &) { f.fill(); }},
        {"full disk, long file", QByteArray(40 * 1024, 'n'),
         [](ScratchFileSystem &f, const QString &) { f.fill(); }},
        {"one page left, two needed", QByteArray(6000, 'n'),
         [](ScratchFileSystem &f, const QString &) { f.fill(1); }, true},
        {"read-only folder", QByteArray(200, 'n'),
         [](ScratchFileSystem &f, const QString &folder) { ASSERT_TRUE(f.bindReadOnly(folder)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh scratch file system, so a fill or bind from one case cannot
        // affect the next.
        ScratchFileSystem scratch;
        ASSERT_TRUE(scratch.ok());
        const QString folder = scratch.filePath("data");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + "/hap.json";
        put(path, old);
        put(path + ".bad", "older copy");
        // The fault comes after both files are seeded, so the seeding itself cannot fail.
        c.fault(scratch, folder);

        QString error;
        EXPECT_FALSE(AtomicFile::write(path, c.data, &error));
        EXPECT_FALSE(error.isEmpty());
        // The copy is tried after the failed write. It must succeed exactly when the old file
        // still fits, and otherwise leave the older copy untouched.
        EXPECT_EQ(AtomicFile::copy(path, path + ".bad", &error), c.copyFits);
        EXPECT_EQ(contents(path), old);
        EXPECT_EQ(contents(path + ".bad"), c.copyFits ? old : QByteArray("older copy"));
        EXPECT_EQ(entries(folder), QStringList({"hap.json", "hap.json.bad"})) << "no temporary file left";

        scratch.release();
    }
}

// Registering on a full disk must fail and keep the existing entry byte for byte. Once the space
// is released, registering succeeds and the item reports enabled.
TEST_F(AtomicFileTest, TheAutostartEntrySurvivesAFullDisk)
{
    const QString folder = fs.filePath("autostart");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray old = "[Desktop Entry]\nType=Application\nName=Kestrune\nExec=/opt/old/kestrune\n";
    put(folder + "/kestrune.desktop", old);
    LoginItemAutostart item(folder, QCoreApplication::applicationFilePath());
    fs.fill();
    QString error;
    ASSERT_FALSE(item.registerItem(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contents(folder + "/kestrune.desktop"), old);

    fs.release();
    EXPECT_TRUE(item.registerItem(&error)) << error.toStdString();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
}
