// The address the start-up lines tell a person to open.
#include "publishing/DashboardUrl.h"

#include "fakes/CapturedDiagnostics.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs the listener's bound address and the machine's addresses with the URL expected;
// a failure names its case.
TEST(DashboardUrl, NamesAnAddressAnotherDeviceCanReach)
{
    // The reachable addresses are two private IPv4 ones and a global IPv6 one. The rest are
    // loopback and link-local addresses, which another device cannot use.
    const QHostAddress lan4("192.168.1.20"), lan4b("10.0.0.7"), global6("2001:db8::5"), linkLocal6("fe80::1"),
        linkLocal4("169.254.3.4"), loop4("127.0.0.1"), loop6("::1");
    struct Case
    {
        const char *what;
        QHostAddress bound;
        QList<QHostAddress> machine;
        QString url;
    };
    // With Any, the first reachable IPv4 address wins even when an IPv6 one comes first. A
    // reachable IPv6 address, in brackets, is used only when no IPv4 one is left. With nothing
    // reachable the URL says localhost. A listener bound to one address names that address.
    const Case cases[] = {
        {"first IPv4 address",
         QHostAddress(QHostAddress::Any),
         {global6, lan4, lan4b},
         "http://192.168.1.20:80/"},
        {"IPv6 only", QHostAddress(QHostAddress::Any), {linkLocal6, global6}, "http://[2001:db8::5]:80/"},
        {"only unreachable addresses",
         QHostAddress(QHostAddress::Any),
         {loop4, loop6, linkLocal4, linkLocal6},
         "http://localhost:80/"},
        {"no network at all", QHostAddress(QHostAddress::Any), {}, "http://localhost:80/"},
        {"IPv4 listener skips IPv6", QHostAddress(QHostAddress::AnyIPv4), {global6}, "http://localhost:80/"},
        {"IPv6 listener skips IPv4",
         QHostAddress(QHostAddress::AnyIPv6),
         {lan4, global6},
         "http://[2001:db8::5]:80/"},
        {"bound to one address", loop4, {lan4}, "http://127.0.0.1:80/"},
        {"bound to one IPv6 address", global6, {lan4}, "http://[2001:db8::5]:80/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DashboardUrl::forListener(c.bound, 80, c.machine), c.url) << c.what;
    // The port is written as given: 8080 gives ":8080".
    EXPECT_EQ(DashboardUrl::forListener(QHostAddress::Any, 8080, {lan4}), "http://192.168.1.20:8080/");
}

// This runs against the real machine, so it checks only that loopback is absent, not any
// particular address.
TEST(DashboardUrl, MachineAddressesLeaveOutLoopback)
{
    for (const QHostAddress &address : DashboardUrl::machineAddresses())
        EXPECT_FALSE(address.isLoopback()) << address.toString().toStdString();
}

class DashboardUrlStartTest : public WebServerFixture
{};

// The line after the listening line tells where to point a browser; the page
// really answers there.
TEST_F(DashboardUrlStartTest, StartLineIsFollowedByTheAddressToOpen)
{
    // Set up before the server starts, so the start-up lines are captured.
    CapturedDiagnostics diagnostics;
    startServer();
    const QStringList lines = diagnostics.lines();
    // The expected URL names 127.0.0.1. A listener bound to a single address names that address,
    // as the cases above show.
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port());
    // Exactly these two lines, in this order: start-up logs nothing else.
    ASSERT_EQ(lines,
              QStringList({QStringLiteral("[Web] Server listening on port %1").arg(port()),
                           QStringLiteral("[Web] Open ") + url}));
    // The address offered really serves the page.
    EXPECT_TRUE(get("/").startsWith("HTTP/1.1 200 OK\r\n"));
}

} // namespace
