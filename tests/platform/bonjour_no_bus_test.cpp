// Advertising when the system bus itself cannot be reached.
#include "platform/BonjourAvahi.h"

#include "fakes/CapturedDiagnostics.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(BonjourWithoutBus, SaysThatTheBridgeCannotBeFound)
{
    // libdbus reads the address once per process; every test here wants it
    // pointing at a socket that does not exist.
    QTemporaryDir dir;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.filePath("no-bus")).toUtf8());
    CapturedDiagnostics diagnostics;
    BonjourAvahi bonjour;
    auto publication = bonjour.publish({"Kestrune", "_hap._tcp.", "local.", 51826, {}}, {});
    ASSERT_TRUE(publication);
    publication->updateTxt({{"sf", "0"}});
    publication.reset();
    const QStringList lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[Bonjour] Cannot reach Avahi: ")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("; the Home app cannot find the bridge")))
        << lines[0].toStdString();
}

} // namespace
