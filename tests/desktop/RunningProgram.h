#pragma once

// The real kestrune of this build as a separate process, over data and
// settings folders of a test's own, with its diagnostic lines collected.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

// Runs the event loop until `done` holds; false after `timeoutMs`.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

struct RunningProgram
{
    QProcess process;
    QStringList lines;

    // Starts `executable` (default: the build's own) with XDG_CONFIG_HOME and
    // XDG_DATA_HOME inside `home` (shared by the runs of one test, as the
    // runs of one user share theirs) and the given Qt platform.
    void start(const QTemporaryDir &home, const QString &platform, const QString &executable = QString(),
               bool withHome = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        if (!withHome)
            env.remove(QStringLiteral("HOME"));
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).trimmed());
        });
        process.start(executable.isEmpty() ? qEnvironmentVariable("KESTRUNE_BUILD_DIR") + QStringLiteral("/src/desktop/kestrune")
                                           : executable,
                      {});
        ASSERT_TRUE(process.waitForStarted(10000));
    }
    ~RunningProgram()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool logged(const QString &text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.contains(text); });
    }
    bool waitForLine(const QString &text) { return waitUntil([&] { return logged(text); }); }
    bool ended() { return waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000); }
    bool endedCleanly() const { return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0; }
    std::string said() const { return lines.join(u'\n').toStdString(); }
};
