// The Avahi publisher seen through a real Avahi daemon (run under
// with-avahi: private bus, private network): what it publishes, a TXT
// record replaced while published, a daemon restart and a name conflict.
// The waits are real time because the daemon and avahi-browse are real
// peers; each allows 20 s for what takes well under a second here.
#include "platform/BonjourAvahi.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/Waiting.h"

#include <QDir>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace {

// What the HomeKit bridge publishes, on ports nothing listens on: Avahi
// announces a service without connecting to it.
Bonjour::Service service(quint16 port, const QByteArray &sf = "1")
{
    return {QStringLiteral("Kestrune"),
            QStringLiteral("_hap._tcp."),
            QStringLiteral("local."),
            port,
            {{"c#", "1"},
             {"ff", "0"},
             {"id", "1A:2B:3C:4D:5E:6F"},
             {"md", "Kestrune"},
             {"pv", "1.0"},
             {"s#", "1"},
             {"sf", sf},
             {"ci", "2"},
             {"sh", "bW9ja2hhc2g="}}};
}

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
    QByteArray last;
    QByteArray found;
    const bool seen = pollFor(
        [&] {
            for (const QByteArray &line : browse()) {
                if (line.split(';').value(8) != QByteArray::number(port))
                    continue;
                last = line;
                if (std::all_of(texts.begin(), texts.end(),
                                [&](const QByteArray &x) { return line.contains(x); })) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        20000, 200ms); // between browses only: each browse is a fresh look
    if (!seen)
        ADD_FAILURE() << "last seen: " << last.toStdString();
    return found;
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

TEST(BonjourAvahi, PublishesTheTxtRecordAndReplacesIt)
{
    CapturedDiagnostics diagnostics;
    BonjourAvahi bonjour;
    const quint16 port = 51826;
    auto publication = bonjour.publish(service(port), {});
    ASSERT_TRUE(publication);
    const QByteArray line = waitForService(port,
                                           {";Kestrune;_hap._tcp;local;", "\"sf=1\"", "\"c#=1\"", "\"ff=0\"",
                                            "\"pv=1.0\"", "\"s#=1\"", "\"ci=2\"", "\"md=Kestrune\"",
                                            "\"id=1A:2B:3C:4D:5E:6F\"", "\"sh=bW9ja2hhc2g=\""});
    EXPECT_FALSE(line.isEmpty());

    // As after a pairing is added, and again after it is removed.
    publication->updateTxt(service(port, "0").txt);
    EXPECT_FALSE(waitForService(port, {"\"sf=0\"", "\"md=Kestrune\""}).isEmpty());
    publication->updateTxt(service(port, "1").txt);
    EXPECT_FALSE(waitForService(port, {"\"sf=1\""}).isEmpty());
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
    BonjourAvahi bonjour;
    const quint16 port = 51827;
    auto publication = bonjour.publish(service(port), {});
    ASSERT_TRUE(publication);
    ASSERT_FALSE(waitForService(port, {"\"sf=1\""}).isEmpty());

    ASSERT_TRUE(run("avahi-daemon", {"-k"}));
    ASSERT_TRUE(pollFor([] { return !run("avahi-daemon", {"-c"}); }, 20000, 100ms));
    ASSERT_TRUE(run("avahi-daemon", {"--no-drop-root", "--no-chroot", "--no-rlimits", "-f", config, "-D"}));
    ASSERT_TRUE(pollFor([] { return run("avahi-daemon", {"-c"}); }, 20000, 100ms));
    EXPECT_FALSE(waitForService(port, {";Kestrune;_hap._tcp;", "\"md=Kestrune\"", "\"sf=1\""}).isEmpty());
}

TEST(BonjourAvahi, NameConflictMakesTheSecondServiceTakeTheNewName)
{
    CapturedDiagnostics diagnostics;
    BonjourAvahi bonjour;
    std::mutex mutex;
    QStringList renamedFirst, renamedSecond;
    const auto recorder = [&mutex](QStringList &names) {
        return [&mutex, &names](const QString &name) {
            std::lock_guard lock(mutex);
            names << name;
        };
    };
    const quint16 firstPort = 51828, secondPort = 51829;
    auto first = bonjour.publish(service(firstPort), recorder(renamedFirst));
    ASSERT_TRUE(first);
    ASSERT_FALSE(waitForService(firstPort, {";Kestrune;_hap._tcp;"}).isEmpty());
    auto second = bonjour.publish(service(secondPort), recorder(renamedSecond));
    ASSERT_TRUE(second);
    // avahi-browse -p writes the blank and "#" as decimal escapes.
    EXPECT_FALSE(waitForService(secondPort, {";Kestrune\\032\\0352;_hap._tcp;"}).isEmpty());
    EXPECT_FALSE(waitForService(firstPort, {";Kestrune;_hap._tcp;"}).isEmpty());
    const auto names = [&](const QStringList &list) {
        std::lock_guard lock(mutex);
        return list;
    };
    EXPECT_TRUE(pollFor([&] { return !names(renamedSecond).isEmpty(); }, 20000, 100ms));
    EXPECT_EQ(names(renamedSecond), QStringList{QStringLiteral("Kestrune #2")});
    EXPECT_TRUE(names(renamedFirst).isEmpty());
}

} // namespace
