// Advertising with no Avahi daemon on the system bus (run under
// with-system-bus: a private bus where nothing owns Avahi's name).
#include "platform/BonjourAvahi.h"

#include "fakes/CapturedDiagnostics.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

namespace {

const QString noDaemonLine = QStringLiteral(
    "[Bonjour] No Avahi daemon on the system bus: the Home app cannot find the bridge until avahi-daemon runs");

QStringList bonjourLines(const CapturedDiagnostics &diagnostics)
{
    QStringList lines;
    for (const QString &line : diagnostics.lines())
        if (line.startsWith(QStringLiteral("[Bonjour]")))
            lines << line;
    return lines;
}

TEST(BonjourWithoutDaemon, SaysOnceThatTheBridgeCannotBeFound)
{
    CapturedDiagnostics diagnostics;
    BonjourAvahi bonjour;
    auto publication = bonjour.publish({"Kestrune", "_hap._tcp.", "local.", 51826, {{"sf", "1"}}}, {});
    ASSERT_TRUE(publication);
    QElapsedTimer clock;
    clock.start();
    while (bonjourLines(diagnostics).isEmpty() && clock.elapsed() < 20000)
        QThread::msleep(20);
    ASSERT_FALSE(bonjourLines(diagnostics).isEmpty()) << "nothing said within 20 s";
    // Still waiting for the daemon a while later: no further lines. Real
    // time, as nothing is to happen; the publisher's reconnect, which would
    // say it again, comes 1 s after a failure, so the window spans two.
    QThread::msleep(2500);
    EXPECT_EQ(bonjourLines(diagnostics), QStringList{noDaemonLine});
    // Updating the record while waiting neither blocks nor writes.
    publication->updateTxt({{"sf", "0"}});
    publication.reset();
    EXPECT_EQ(bonjourLines(diagnostics), QStringList{noDaemonLine});
}

} // namespace
