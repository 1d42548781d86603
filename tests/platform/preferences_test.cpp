/*
 * Checks SettingsPreferences, a key-value store bound to one file path. It covers typed reads with
 * zero-like defaults, setValue and remove reporting success as a bool, values that a new instance
 * on the same file reads back, and writes from several threads to one instance. The file is
 * written in the INI form that QSettings reads, so some tests read it with QSettings directly, and
 * one starts from a file that QSettings wrote. A value type the file cannot hold is refused and
 * logged as one Settings line.
 */
#include "platform/SettingsPreferences.h"

#include "fakes/CapturedDiagnostics.h"

#include <QFile>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

TEST(Preferences, MissingKeysReadAsFalseZeroOrAbsent)
{
    QTemporaryDir dir;
    // The file does not exist yet, so every read below goes to its default.
    SettingsPreferences prefs(dir.filePath(QStringLiteral("prefs.conf")));
    EXPECT_FALSE(prefs.contains(QStringLiteral("webServerEnabled")));
    EXPECT_FALSE(prefs.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_EQ(prefs.intValue(QStringLiteral("x")), 0);
    EXPECT_EQ(prefs.doubleValue(QStringLiteral("x")), 0.0);
    // isNull is stricter than isEmpty: an absent key gives a null QString, not just an empty one.
    EXPECT_TRUE(prefs.stringValue(QStringLiteral("x")).isNull());
    EXPECT_FALSE(prefs.value(QStringLiteral("x")).isValid());
}

TEST(Preferences, ValuesSurviveANewInstanceOnTheSameFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.conf"));
    {
        SettingsPreferences prefs(file);
        EXPECT_TRUE(prefs.setValue(QStringLiteral("ledAutoColor"), true));
        // A fractional value near 1.77e9 checks that the double is stored at full precision and
        // not rounded to a float or an integer.
        EXPECT_TRUE(prefs.setValue(QStringLiteral("mysaTokenExpiry"), 1765700000.5));
        EXPECT_TRUE(
            prefs.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Ünïcode \"home\" = 1; [x]")));
        EXPECT_TRUE(
            prefs.setValue(QStringLiteral("sensorPositions"), QByteArray("{\"a\":{\"x\":0.5}}\n\0z", 19)));
        EXPECT_TRUE(prefs.setValue(QStringLiteral("gone"), 5));
        // The key is written and then removed within one instance, so the reopened file must not
        // hold it either.
        EXPECT_TRUE(prefs.remove(QStringLiteral("gone")));
    }
    SettingsPreferences again(file);
    EXPECT_TRUE(again.boolValue(QStringLiteral("ledAutoColor")));
    EXPECT_DOUBLE_EQ(again.doubleValue(QStringLiteral("mysaTokenExpiry")), 1765700000.5);
    EXPECT_EQ(again.stringValue(QStringLiteral("dashboardTitle")),
              QStringLiteral("Ünïcode \"home\" = 1; [x]"));
    EXPECT_EQ(again.bytesValue(QStringLiteral("sensorPositions")),
              QByteArray("{\"a\":{\"x\":0.5}}\n\0z", 19));
    EXPECT_FALSE(again.contains(QStringLiteral("gone")));
    EXPECT_FALSE(again.boolValue(QStringLiteral("gone")));
}

TEST(Preferences, WritesFromSeveralThreadsAreAllKept)
{
    QTemporaryDir dir;
    SettingsPreferences prefs(dir.filePath(QStringLiteral("prefs.conf")));
    std::vector<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        // 4 threads times 25 distinct keys gives 100 writes to one shared instance. Each setValue
        // must return true, and no write may lose another thread's key.
        threads.push_back(QThread::create([&prefs, t] {
            for (int i = 0; i < 25; ++i)
                EXPECT_TRUE(prefs.setValue(QStringLiteral("k%1_%2").arg(t).arg(i), i));
        }));
        threads.back()->start();
    }
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(prefs.intValue(QStringLiteral("k%1_%2").arg(t).arg(i)), i);
}

// The file is written by our own encoder and read by QSettings: every value
// must come back as it went in, whatever characters it holds.
TEST(Preferences, EveryValueReadsBackThroughQSettings)
{
    // U+1F6CF lies outside the Basic Multilingual Plane, so the QString holds it as a surrogate
    // pair that has to be written as one character.
    QString nonBmp = QStringLiteral("Bed ");
    nonBmp += QString::fromUcs4(U"\U0001F6CF");
    // Each case targets something the INI encoder has to escape or keep apart: quoting,
    // separators, leading and trailing spaces, control characters, and hex digits that follow an
    // escaped character.
    const std::pair<const char *, QVariant> cases[] = {
        {"plain", QStringLiteral("Home")},
        {"words, marks and brackets", QStringLiteral("Living room 2 (east) - a.b:c+d/e")},
        {"one space", QStringLiteral(" ")},
        {"empty", QString()},
        {"quotes and backslashes", QStringLiteral(R"(a "b" \c\\)")},
        {"list and comment characters", QStringLiteral("a, b; c = d # e [f]")},
        {"spaces around", QStringLiteral("  padded  ")},
        {"at sign first", QStringLiteral("@ByteArray(not bytes)")},
        {"two at signs", QStringLiteral("@@x")},
        {"control characters", QStringLiteral("line\nnext\ttab\r\x01")},
        {"non-ASCII followed by hex digits", QStringLiteral("\u00e9abc123 \u4e2dF")},
        {"outside the basic plane", nonBmp},
        {"bytes with NUL and high bytes", QByteArray("{\"a\":1}\n\0z\xff\x80", 13)},
        {"true", true},
        {"false", false},
        {"integer", qint64(-1765700000123)},
        {"double", 1765700000.5},
    };
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.ini"));
    {
        SettingsPreferences prefs(file);
        for (const auto &[key, value] : cases)
            ASSERT_TRUE(prefs.setValue(QString::fromLatin1(key), value)) << key;
        // QSettings reads the slashes as groups, and the space and percent sign in the key also
        // need escaping.
        ASSERT_TRUE(prefs.setValue(QStringLiteral("group/sub key/x%"), QStringLiteral("grouped")));
    }
    // A name QSettings has never seen, so that it reads the bytes on disk.
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    ASSERT_TRUE(QFile::copy(file, copy));
    const QSettings read(copy, QSettings::IniFormat);
    EXPECT_EQ(read.status(), QSettings::NoError);
    for (const auto &[key, value] : cases) {
        const QVariant back = read.value(QString::fromLatin1(key));
        // Strings and bytes must come back with the same type. Bools and numbers are compared as
        // text, because QSettings returns untyped INI values as strings.
        if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray)
            EXPECT_EQ(back, value) << key;
        else
            EXPECT_EQ(back.toString(), value.toString()) << key;
    }
    EXPECT_EQ(read.value(QStringLiteral("group/sub key/x%")).toString(), QStringLiteral("grouped"));
    // Reading the same copy through SettingsPreferences turns that text back into typed values.
    const SettingsPreferences again(copy);
    EXPECT_DOUBLE_EQ(again.doubleValue(QStringLiteral("double")), 1765700000.5);
    EXPECT_TRUE(again.boolValue(QStringLiteral("true")));
    EXPECT_FALSE(again.boolValue(QStringLiteral("false")));
}

// Files written by QSettings itself (earlier installations, hand edits) keep
// every value, also across the first write.
TEST(Preferences, AFileWrittenByQSettingsKeepsItsValues)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("earlier.ini"));
    {
        // These values, with their Unicode, comma, quote and NUL characters, are written in
        // QSettings' own quoting and escaping, which SettingsPreferences must be able to read.
        QSettings earlier(file, QSettings::IniFormat);
        earlier.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Ünïcode, \"home\""));
        earlier.setValue(QStringLiteral("sensorPositions"), QByteArray("{\"a\":1}\0", 8));
        earlier.setValue(QStringLiteral("panelSavedWidth"), 412.5);
        earlier.setValue(QStringLiteral("webServerEnabled"), true);
        earlier.sync();
        ASSERT_EQ(earlier.status(), QSettings::NoError);
    }
    SettingsPreferences prefs(file);
    // This write goes through SettingsPreferences' encoder. A second instance then checks that the
    // values QSettings wrote are still there afterwards.
    ASSERT_TRUE(prefs.setValue(QStringLiteral("mysaEnabled"), true));
    const SettingsPreferences again(file);
    EXPECT_EQ(again.stringValue(QStringLiteral("dashboardTitle")), QStringLiteral("Ünïcode, \"home\""));
    EXPECT_EQ(again.bytesValue(QStringLiteral("sensorPositions")), QByteArray("{\"a\":1}\0", 8));
    EXPECT_DOUBLE_EQ(again.doubleValue(QStringLiteral("panelSavedWidth")), 412.5);
    EXPECT_TRUE(again.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_TRUE(again.boolValue(QStringLiteral("mysaEnabled")));
}

TEST(Preferences, AValueTheFileCannotHoldIsRefusedWithALine)
{
    QTemporaryDir dir;
    SettingsPreferences prefs(dir.filePath(QStringLiteral("prefs.ini")));
    CapturedDiagnostics diagnostics;
    // QRect has no form in this file, so setValue returns false, stores nothing and logs exactly
    // one line.
    EXPECT_FALSE(prefs.setValue(QStringLiteral("frame"), QRect(1, 2, 3, 4)));
    EXPECT_FALSE(prefs.contains(QStringLiteral("frame")));
    ASSERT_EQ(diagnostics.lines().size(), 1);
    EXPECT_TRUE(diagnostics.lines().first().startsWith(QStringLiteral("[Settings] Could not save ")));
}
