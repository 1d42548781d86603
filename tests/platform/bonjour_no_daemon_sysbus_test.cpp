// Advertising with no Avahi daemon on the system bus (run under
// with-system-bus: a private bus where nothing owns Avahi's name).
#include "platform/Bonjour.h"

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
    auto publication = Bonjour::standard().publish({"Kestrune", "_hap._tcp.", "local.", 51826, {{"sf", "1"}}}, {});
    ASSERT_TRUE(publication);
    QElapsedTimer clock;
    clock.start();
    while (bonjourLines(diagnostics).isEmpty() && clock.elapsed() < 10000)
        QThread::msleep(20);
    // Still waiting for the daemon a while later: no further lines.
    QThread::msleep(1500);
    EXPECT_EQ(bonjourLines(diagnostics), QStringList{noDaemonLine});
    // Updating the record while waiting neither blocks nor writes.
    publication->updateTxt({{"sf", "0"}});
    publication.reset();
    EXPECT_EQ(bonjourLines(diagnostics), QStringList{noDaemonLine});
}

} // namespace
