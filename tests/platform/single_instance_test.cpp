// Whichever way a second start reaches the data folder (a symlink, no
// runtime folder, a path too long for a socket beside it), it finds the
// running hub and hands over to it.

#include "platform/SingleInstance.h"

#include "fakes/Waiting.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The running hub: its own thread serves the later starts, as its event
// loop does in the real program.
class RunningHub
{
public:
    // Creates and claims the SingleInstance on m_thread through blocking queued calls. The object
    // therefore lives on that thread, and the constructor returns only after claim has finished.
    RunningHub(const QString &dataDir, const QString &runtimeDir)
    {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(
            &m_anchor,
            [&] {
                m_instance = new SingleInstance(dataDir, runtimeDir);
                // With no context object, the lambda runs on the thread that emits the signal.
                // shown is atomic because the test thread polls it.
                QObject::connect(m_instance, &SingleInstance::showRequested, [this] { ++shown; });
                outcome = m_instance->claim(&detail, 2000);
            },
            Qt::BlockingQueuedConnection);
    }
    // The instance is deleted on its own thread before that thread's loop stops. Quitting first
    // would leave the blocking queued call with no loop to run it, and the call would never
    // return.
    ~RunningHub()
    {
        QMetaObject::invokeMethod(
            &m_anchor, [this] { delete m_instance; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Starts as failed, so if claim never ran the hub reads as a failure.
    SingleInstance::Outcome outcome = SingleInstance::Outcome::failed;
    QString detail;
    std::atomic<int> shown = 0;

private:
    QThread m_thread;
    QObject m_anchor;
    SingleInstance *m_instance = nullptr;
};

// One way for a second start to reach the data folder. throughSymlink uses a link to the folder,
// secondHasRuntimeDir passes the hub's runtime folder or none at all, and longPath adds a
// 120-character path component.
struct Way
{
    const char *name;
    bool throughSymlink;
    bool secondHasRuntimeDir;
    bool longPath;
};

TEST(SingleInstance, EveryWayToTheDataFolderFindsTheRunningHub)
{
    const Way ways[] = {
        {"the same path", false, true, false},
        {"through a symlink", true, true, false},
        {"without a runtime folder", false, false, false},
        {"through a symlink without a runtime folder", true, false, false},
        {"a path too long for a socket, another runtime folder", false, false, true},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        QString data = home.filePath(QStringLiteral("data/Mirovane"));
        if (way.longPath)
            data = home.filePath(QStringLiteral("data/") + QString(120, u'd') + QStringLiteral("/Mirovane"));
        ASSERT_TRUE(QDir().mkpath(data));
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run"))));
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run2"))));
        QString secondPath = data;
        if (way.throughSymlink) {
            secondPath = home.filePath(QStringLiteral("linked"));
            ASSERT_TRUE(QFile::link(data, secondPath));
        }

        auto hub = std::make_unique<RunningHub>(data, home.filePath(QStringLiteral("run")));
        ASSERT_EQ(hub->outcome, SingleInstance::Outcome::first) << hub->detail.toStdString();
        EXPECT_TRUE(hub->detail.isEmpty()) << hub->detail.toStdString();

        // The second start gets the hub's run folder only when the way allows it; otherwise it
        // gets an empty runtime folder.
        SingleInstance second(secondPath,
                              way.secondHasRuntimeDir ? home.filePath(QStringLiteral("run")) : QString());
        QString detail;
        EXPECT_EQ(second.claim(&detail, 10000), SingleInstance::Outcome::handedOver) << detail.toStdString();
        // On hand-over, detail holds the running hub's process id. The hub and the second start
        // share this process, so the id equals our own.
        EXPECT_EQ(detail, QString::number(QCoreApplication::applicationPid()));
        // Waits for the hub's thread to count the show request, and exactly one request is
        // expected.
        EXPECT_TRUE(pollFor([&] { return hub->shown == 1; }));

        // Once the hub has ended, the next start is the hub.
        hub.reset();
        // With the hub destroyed, a start through the same path and with no runtime folder becomes
        // the hub itself.
        SingleInstance next(secondPath, QString());
        EXPECT_EQ(next.claim(&detail, 2000), SingleInstance::Outcome::first) << detail.toStdString();
    }
}

} // namespace
