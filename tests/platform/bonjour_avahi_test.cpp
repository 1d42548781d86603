// The server's advertisement seen through a real Avahi daemon (run under
// with-avahi: private bus, private network).
#include "hap/HapDevice.h"
#include "hap/HapServer.h"
#include "platform/Bonjour.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/MemoryCredentialStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

struct Bridge
{
    explicit Bridge(MemoryCredentialStore &credentials)
    {
        QString error;
        device = HapDevice::create({"Kestrune", "BT-001", "unknown", "unknown", "1"}, "101-01-101",
                                   HapFileStorage(dir.filePath("hap.json")),
                                   {HapAccessory::lightbulb({"LED Strip", "LED-001", "unknown", "unknown", "1"},
                                                            {}, HapLightbulbColour::HueSaturation, true)},
                                   &error, {&credentials, {}});
        EXPECT_TRUE(device) << error.toStdString();
        server = HapServer::start(*device, Bonjour::standard(), {}, &error);
        EXPECT_TRUE(server) << error.toStdString();
    }
    ~Bridge()
    {
        server.reset();
        device.reset();
    }
    QTemporaryDir dir;
    std::unique_ptr<HapDevice> device;
    std::unique_ptr<HapServer> server;
};

// The resolved "_hap._tcp" lines of `avahi-browse -rpt`.
QList<QByteArray> browse()
{
    QProcess p;
    p.start("avahi-browse", {"-rpt", "_hap._tcp"});
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    QList<QByteArray> resolved;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (line.startsWith("=;"))
            resolved << line;
    return resolved;
}

// Waits (bounded) for a resolved line of that port that holds every text.
QByteArray waitForService(quint16 port, const QList<QByteArray> &texts)
{
    QElapsedTimer t;
    t.start();
    QByteArray last;
    while (t.elapsed() < 20000) {
        for (const QByteArray &line : browse()) {
            if (line.split(';').value(8) != QByteArray::number(port))
                continue;
            last = line;
            if (std::all_of(texts.begin(), texts.end(), [&](const QByteArray &x) { return line.contains(x); }))
                return line;
        }
        QThread::msleep(200);
    }
    ADD_FAILURE() << "last seen: " << last.toStdString();
    return {};
}

TEST(BonjourAvahi, TxtRecordIsPublishedAndSfFlipsAfterPairing)
{
    CapturedDiagnostics diagnostics;
    MemoryCredentialStore credentials;
    Bridge bridge(credentials);
    ASSERT_TRUE(bridge.server);
    const HapDevice &device = *bridge.device;
    const QByteArray line = waitForService(
        bridge.server->port(),
        {";Kestrune;_hap._tcp;local;", "\"sf=1\"", "\"c#=1\"", "\"ff=0\"", "\"pv=1.0\"", "\"s#=1\"",
         "\"ci=2\"", "\"md=Kestrune\"", "\"id=" + device.deviceId().toUtf8() + "\"",
         "\"sh=" + device.txtRecord().last().second + "\""});
    EXPECT_FALSE(line.isEmpty());

    ASSERT_TRUE(bridge.device->addPairing({"controller", QByteArray(32, 'k'), true}));
    EXPECT_FALSE(waitForService(bridge.server->port(), {"\"sf=0\""}).isEmpty());
    ASSERT_TRUE(bridge.device->removePairing("controller"));
    EXPECT_FALSE(waitForService(bridge.server->port(), {"\"sf=1\""}).isEmpty());
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool waitUntil(const std::function<bool()> &condition)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (condition())
            return true;
        QThread::msleep(100);
    }
    return false;
}

TEST(BonjourAvahi, ServiceReturnsAfterTheDaemonRestarts)
{
    // with-avahi keeps the daemon's configuration in a folder of TMPDIR.
    const QDir tmp(QString::fromLocal8Bit(qgetenv("TMPDIR")));
    QString config;
    for (const QString &sub : tmp.entryList({"tmp.*"}, QDir::Dirs))
        if (QFile::exists(tmp.filePath(sub + "/avahi.conf")))
            config = tmp.filePath(sub + "/avahi.conf");
    if (config.isEmpty())
        GTEST_SKIP() << "the daemon's configuration is not where with-avahi puts it";

    CapturedDiagnostics diagnostics;
    MemoryCredentialStore credentials;
    Bridge bridge(credentials);
    ASSERT_TRUE(bridge.server);
    ASSERT_FALSE(waitForService(bridge.server->port(), {"\"sf=1\""}).isEmpty());

    ASSERT_TRUE(run("avahi-daemon", {"-k"}));
    ASSERT_TRUE(waitUntil([] { return !run("avahi-daemon", {"-c"}); }));
    ASSERT_TRUE(run("avahi-daemon", {"--no-drop-root", "--no-chroot", "--no-rlimits", "-f", config, "-D"}));
    ASSERT_TRUE(waitUntil([] { return run("avahi-daemon", {"-c"}); }));
    EXPECT_FALSE(waitForService(bridge.server->port(), {"\"md=Kestrune\"", "\"sf=1\""}).isEmpty());
}

TEST(BonjourAvahi, NameConflictMakesTheDeviceTakeTheNewName)
{
    CapturedDiagnostics diagnostics;
    MemoryCredentialStore first, second;
    Bridge a(first);
    ASSERT_TRUE(a.server);
    ASSERT_FALSE(waitForService(a.server->port(), {"\"md=Kestrune\""}).isEmpty());
    Bridge b(second);
    ASSERT_TRUE(b.server);
    const QByteArray line = waitForService(b.server->port(), {"\"md=Kestrune #2\""});
    EXPECT_FALSE(line.isEmpty());
    EXPECT_EQ(b.device->name(), "Kestrune #2");
    EXPECT_EQ(a.device->name(), "Kestrune");
}

} // namespace
