// Setting files aside on a real file system: numbering that never replaces an
// earlier kept copy, and a folder that refuses the move.
#include "platform/KeptCopy.h"

#include "fakes/ScratchFileSystem.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Writes the bytes to path and fails the current test on an open error or a short write. ASSERT
// only returns from this void helper, so the caller goes on after a failure.
void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Reads the whole file, or returns the marker <missing> when it cannot be opened, so a failed
// comparison shows which of the two happened.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class KeptCopyTest : public ::testing::Test
{
protected:
    // Every test stops here before touching any path if the scratch file system could not be set
    // up.
    void SetUp() override { ASSERT_TRUE(fs.ok()) << fs.error().toStdString(); }

    ScratchFileSystem fs;
};

TEST_F(KeptCopyTest, NumbersEachCopyAfterTheOnesAlreadyKept)
{
    const QString path = fs.filePath("hap.json");
    // The first copy takes the plain .bad suffix and later copies start at .2; no .bad.1 is ever
    // made.
    const char *const expected[] = {"hap.json.bad", "hap.json.bad.2", "hap.json.bad.3"};
    for (int i = 0; i < 3; ++i) {
        put(path, QByteArray("damaged ") + QByteArray::number(i));
        EXPECT_EQ(KeptCopy::nextPath(path), fs.filePath(QString::fromLatin1(expected[i])));
        QString error;
        EXPECT_EQ(KeptCopy::keep(path, &error), fs.filePath(QString::fromLatin1(expected[i])))
            << error.toStdString();
        EXPECT_FALSE(QFile::exists(path));
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(contents(fs.filePath(QString::fromLatin1(expected[i]))),
                  QByteArray("damaged ") + QByteArray::number(i))
            << "an earlier kept copy was replaced";
}

TEST_F(KeptCopyTest, FillsTheFirstFreeNumber)
{
    const QString path = fs.filePath("devices.json");
    put(path + ".bad", "first");
    put(path + ".bad.3", "third");
    put(path, "now");
    // With .bad and .bad.3 already taken, keep picks the lowest free number, 2, not one past the
    // highest.
    EXPECT_EQ(KeptCopy::keep(path), path + ".bad.2");
    EXPECT_EQ(contents(path + ".bad"), "first");
    EXPECT_EQ(contents(path + ".bad.3"), "third");
    EXPECT_EQ(contents(path + ".bad.2"), "now");
}

TEST_F(KeptCopyTest, ReportsAMoveTheFolderRefuses)
{
    const QString folder = fs.filePath("locked");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/history.sqlite";
    put(path, "keep me here");
    // Binding the folder read-only makes the rename fail while the file inside stays readable.
    ASSERT_TRUE(fs.bindReadOnly(folder));

    QString error;
    // An empty QString is the failure result. The file stays where it was with its contents, and
    // no .bad copy is left behind.
    EXPECT_EQ(KeptCopy::keep(path, &error), QString());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contents(path), "keep me here");
    EXPECT_FALSE(QFile::exists(path + ".bad"));
}

TEST_F(KeptCopyTest, ReportsAMissingFile)
{
    QString error;
    EXPECT_EQ(KeptCopy::keep(fs.filePath("absent.json"), &error), QString());
    EXPECT_FALSE(error.isEmpty());
}
