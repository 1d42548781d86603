#pragma once

// The real kestrune of this build as a separate process, over data and
// settings folders of a test's own, with its diagnostic lines collected.

#include "fakes/Waiting.h"

#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

struct RunningProgram
{
    QProcess process;
    QStringList lines; // standard output
    QStringList errorLines; // standard error (Qt's own warnings land here)

    // Starts `executable` (default: the build's own) with XDG_CONFIG_HOME and
    // XDG_DATA_HOME inside `home` (shared by the runs of one test, as the
    // runs of one user share theirs) and the given Qt platform (none: the
    // program's own choice); `environment` adds to or overrides that, and a
    // null value removes the variable.
    void start(const QTemporaryDir &home, const QString &platform, const QString &executable = QString(),
               bool withHome = true, const QHash<QString, QString> &environment = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (platform.isEmpty())
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        else
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        if (!withHome)
            env.remove(QStringLiteral("HOME"));
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            if (it.value().isNull())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
            while (process.canReadLine())
                lines.append(QString::fromUtf8(process.readLine()).trimmed());
        });
        QObject::connect(&process, &QProcess::readyReadStandardError, &process, [this] {
            process.setReadChannel(QProcess::StandardError);
            while (process.canReadLine())
                errorLines.append(QString::fromUtf8(process.readLine()).trimmed());
            process.setReadChannel(QProcess::StandardOutput);
        });
        process.start(executable.isEmpty() ? qEnvironmentVariable("KESTRUNE_BUILD_DIR")
                              + QStringLiteral("/src/desktop/kestrune")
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
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &line) { return line.contains(text); });
    }
    bool waitForLine(const QString &text, int timeoutMs = 20000)
    {
        return waitFor([&] { return logged(text); }, timeoutMs);
    }
    bool ended(int timeoutMs = 30000)
    {
        return waitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    bool endedCleanly() const
    {
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    std::string said() const { return lines.join(u'\n').toStdString(); }
};
