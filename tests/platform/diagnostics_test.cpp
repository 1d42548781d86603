/*
 * Checks the process-wide diagnostics log in two ways. Most tests use a CapturedDiagnostics object
 * made before logging, which collects the lines that Diagnostics::log produces; one test runs a
 * child copy of this test binary and reads its real standard output. The tests fix four rules:
 * lines from concurrent threads arrive whole and none are lost, an embedded CR or LF is escaped so
 * that one call gives exactly one line, each call is flushed, and each LogArea prints its fixed
 * bracketed tag, while Untagged prints the message bare.
 */
#include "platform/Diagnostics.h"

#include "fakes/CapturedDiagnostics.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

TEST(Diagnostics, LinesFromManyThreadsStayWhole)
{
    CapturedDiagnostics captured;
    std::vector<QThread *> threads;
    for (int t = 0; t < 6; ++t) {
        threads.push_back(QThread::create([t] {
            for (int i = 0; i < 200; ++i)
                Diagnostics::log(
                    LogArea::History,
                    QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))));
        }));
        threads.back()->start();
    }
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    const QStringList lines = captured.lines();
    // 6 threads times 200 calls gives 1200 lines. A lost write shows as a wrong count, and an
    // interleaved one shows as a line that does not start with the History tag or does not end
    // with the 40 x characters.
    ASSERT_EQ(lines.size(), 6 * 200);
    for (const QString &line : lines)
        EXPECT_TRUE(line.startsWith(QLatin1String("[DB] thread "))
                    && line.endsWith(QString(40, QLatin1Char('x'))))
            << line.toStdString();
}

TEST(Diagnostics, ALineBreakInsideAMessageCannotStartANewLine)
{
    CapturedDiagnostics captured;
    Diagnostics::log(LogArea::Web, QStringLiteral("name \"a\nb\r\""));
    ASSERT_EQ(captured.lines().size(), 1);
    // The expected text has a backslash before n and before r, so the newline and carriage return
    // are written as two-character escapes, not as raw control characters.
    EXPECT_EQ(captured.lines().first(), QStringLiteral("[Web] name \"a\\nb\\r\""));
}

// The real sink: the same process writes to standard output, flushed, one
// line per call; run a child copy of this program so stdout can be read.
TEST(Diagnostics, WritesFlushedLinesToStandardOutput)
{
    // Only the child copy takes this branch, because only the parent below sets the variable; the
    // parent's own run skips it.
    if (qEnvironmentVariableIsSet("KESTRUNE_DIAGNOSTICS_CHILD")) {
        Diagnostics::log(LogArea::Login, QStringLiteral("first"));
        Diagnostics::log(LogArea::Login, QStringLiteral("second ✓"));
        // _Exit skips static destructors and stdio flushing, so the two lines can reach the pipe
        // only if each log call flushed them itself.
        std::_Exit(0); // no flush at exit: the lines must already be out
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRUNE_DIAGNOSTICS_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // The filter makes the child run this test alone. gtest adds its own output around the two
    // lines, which is why the check below uses contains rather than equality.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=Diagnostics.WritesFlushedLinesToStandardOutput")});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    // E2 9C 93 is the UTF-8 encoding of the check mark logged above, so the message is written as
    // UTF-8.
    EXPECT_TRUE(out.contains("[Login] first\n[Login] second \xE2\x9C\x93\n")) << out.toStdString();
}

// The areas print the tags that the lines always began with, so nothing that
// reads the program's output (people, scripts, tests) sees a change.
TEST(Diagnostics, EachAreaPrintsItsTag)
{
    // History prints DB, LedStrip prints LED and Program prints Kestrune, so the tags do not
    // follow from the enum names and each area has to be listed on its own.
    const std::vector<std::pair<LogArea, QString>> cases{
        {LogArea::Bluetooth, QStringLiteral("[BLE] m")},
        {LogArea::Bonjour, QStringLiteral("[Bonjour] m")},
        {LogArea::Devices, QStringLiteral("[Devices] m")},
        {LogArea::History, QStringLiteral("[DB] m")},
        {LogArea::HomeKit, QStringLiteral("[HomeKit] m")},
        {LogArea::HomePod, QStringLiteral("[HomePod] m")},
        {LogArea::LedStrip, QStringLiteral("[LED] m")},
        {LogArea::Login, QStringLiteral("[Login] m")},
        {LogArea::Mysa, QStringLiteral("[Mysa] m")},
        {LogArea::Program, QStringLiteral("[Kestrune] m")},
        {LogArea::Roku, QStringLiteral("[Roku] m")},
        {LogArea::Settings, QStringLiteral("[Settings] m")},
        {LogArea::Web, QStringLiteral("[Web] m")},
        {LogArea::Untagged, QStringLiteral("m")},
    };
    CapturedDiagnostics captured;
    for (const auto &[area, line] : cases)
        Diagnostics::log(area, QStringLiteral("m"));
    QStringList expected;
    for (const auto &[area, line] : cases)
        expected << line;
    EXPECT_EQ(captured.lines(), expected);
}
