#include "platform/SettingsPreferences.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

TEST(Preferences, MissingKeysReadAsFalseZeroOrAbsent)
{
    QTemporaryDir dir;
    SettingsPreferences prefs(dir.filePath(QStringLiteral("prefs.conf")));
    EXPECT_FALSE(prefs.contains(QStringLiteral("webServerEnabled")));
    EXPECT_FALSE(prefs.boolValue(QStringLiteral("webServerEnabled")));
    EXPECT_EQ(prefs.intValue(QStringLiteral("x")), 0);
    EXPECT_EQ(prefs.doubleValue(QStringLiteral("x")), 0.0);
    EXPECT_TRUE(prefs.stringValue(QStringLiteral("x")).isNull());
    EXPECT_FALSE(prefs.value(QStringLiteral("x")).isValid());
}

TEST(Preferences, ValuesSurviveANewInstanceOnTheSameFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("prefs.conf"));
    {
        SettingsPreferences prefs(file);
        prefs.setValue(QStringLiteral("ledAutoColor"), true);
        prefs.setValue(QStringLiteral("mysaTokenExpiry"), 1765700000.5);
        prefs.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Ünïcode \"home\" = 1; [x]"));
        prefs.setValue(QStringLiteral("sensorPositions"), QByteArray("{\"a\":{\"x\":0.5}}\n\0z", 19));
        prefs.setValue(QStringLiteral("gone"), 5);
        prefs.remove(QStringLiteral("gone"));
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
        threads.push_back(QThread::create([&prefs, t] {
            for (int i = 0; i < 25; ++i)
                prefs.setValue(QStringLiteral("k%1_%2").arg(t).arg(i), i);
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
