/*
 * Tests for the television integration, in three layers. Table tests pin the pure parsers: search
 * text, LOCATION header, XML fields, power modes, remote keys, URLs and UTF-8. Loopback tests then
 * run RokuController against a FakeTelevision, and run the blocking SSDP search against a
 * ScriptedResponder UDP peer on a worker thread, so the test thread keeps serving sockets.
 * RokuScanner tests combine both under a ManualScheduler that the tests advance to reach the poll.
 * Several tests treat a line captured by CapturedDiagnostics as the sign that all earlier work has
 * finished.
 */
#include "roku_fake_television.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ManualScheduler.h"
#include "fakes/Waiting.h"
#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuHttp.h"
#include "integrations/roku/RokuRemoteKey.h"
#include "integrations/roku/RokuScanner.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Points ECP requests at the fake's port and keeps every other RokuNetworkConfig default.
RokuNetworkConfig loopbackConfig(quint16 ecpPort)
{
    RokuNetworkConfig config;
    config.ecpPort = ecpPort;
    // Loopback answers come at once; the limit only has to outlast a busy machine.
    config.requestTimeout = 20000ms;
    return config;
}

// Newline-joins lines so a failing assertion can print every request or diagnostic at once.
QString joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// The search datagram is pinned byte for byte, CRLF line ends and closing blank line included.
TEST(RokuSearch, DatagramIsTheExactSearchText)
{
    const QByteArray message = RokuScanner::searchMessage(RokuNetworkConfig{});
    EXPECT_EQ(message,
              QByteArray("M-SEARCH * HTTP/1.1\r\n"
                         "HOST: 239.255.255.250:1900\r\n"
                         "MAN: \"ssdp:discover\"\r\n"
                         "ST: roku:ecp\r\n"
                         "MX: 3\r\n"
                         "\r\n"));
    // The length adds up as 21 + 28 + 22 + 14 + 7 + 2 bytes, one term for each of the six lines
    // above.
    EXPECT_EQ(message.size(), 94);
}

// Each answer maps to the host parseLocation must return, or nullopt. The header name matches in
// any letter case, spaces and tabs around the value are dropped, an IPv6 host loses its brackets,
// and the value must be an absolute URL that carries a host.
TEST(RokuSearch, LocationHeaderTable)
{
    struct Case
    {
        const char *answer;
        std::optional<QString> host;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:8060/\r\n\r\n", "192.168.1.20"},
        {"HTTP/1.1 200 OK\r\nlocation: http://192.168.1.21:8060/\r\n", "192.168.1.21"},
        {"HTTP/1.1 200 OK\r\nLoCaTiOn:http://192.168.1.22:8060/", "192.168.1.22"},
        {"HTTP/1.1 200 OK\r\nLOCATION: \t http://192.168.1.23:8060/ \t\r\n", "192.168.1.23"},
        {"HTTP/1.1 200 OK\r\nLOCATION: http://[fe80::1]:8060/\r\n", "fe80::1"},
        // The first header that yields a host wins.
        {"LOCATION: not a url\r\nLOCATION: http://10.0.0.2:8060/\r\nLOCATION: http://10.0.0.3/\r\n",
         "10.0.0.2"},
        // Lines ended by a lone LF are not split.
        {"HTTP/1.1 200 OK\nLOCATION: http://192.168.1.24:8060/\n\n", std::nullopt},
        {"LOCATION: http://192.168.1.25:8060/\nST: roku:ecp\r\n", std::nullopt},
        // No host.
        {"HTTP/1.1 200 OK\r\nLOCATION: /relative/path\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION: file:///etc/passwd\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION:\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nX-LOCATION: http://192.168.1.26/\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nST: roku:ecp\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    // Each failure prints its answer text, so the failing row can be found.
    for (const Case &c : cases)
        EXPECT_EQ(RokuScanner::parseLocation(QString::fromUtf8(c.answer)), c.host) << c.answer;
}

// parseXMLField returns the raw text between the first exact <tag> and the next </tag>, with
// entities left escaped and spaces kept. Tag names match case-sensitively, and an opening tag that
// carries attributes is not recognised. An empty element gives an empty string, which differs from
// nullopt.
TEST(RokuControl, XmlFieldTable)
{
    struct Case
    {
        const char *xml;
        const char *tag;
        std::optional<QString> value;
    };
    const Case cases[] = {
        {"<a><serial-number>X1</serial-number></a>", "serial-number", "X1"},
        {"<x>first</x><x>second</x>", "x", "first"},
        {"<x> spaced &amp; raw </x>", "x", " spaced &amp; raw "},
        {"<x></x>", "x", ""},
        {"<x>open only", "x", std::nullopt},
        {"</x>close before<x>", "x", std::nullopt},
        {"<X>upper</X>", "x", std::nullopt},
        {"<x attr=\"1\">attributes</x>", "x", std::nullopt},
        {"", "x", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RokuController::parseXMLField(QString::fromUtf8(c.xml), QString::fromUtf8(c.tag)), c.value)
            << c.xml;
}

// Only the exact strings PowerOn and DisplayOn count as on. Other letter case, a leading space, an
// empty string and an absent mode all count as off.
TEST(RokuControl, PowerModeTable)
{
    const std::pair<std::optional<QString>, bool> cases[] = {
        {QStringLiteral("PowerOn"), true},
        {QStringLiteral("DisplayOn"), true},
        {QStringLiteral("PowerOff"), false},
        {QStringLiteral("Ready"), false},
        {QStringLiteral("DisplayOff"), false},
        {QStringLiteral("poweron"), false},
        {QStringLiteral(" PowerOn"), false},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const auto &[mode, on] : cases)
        EXPECT_EQ(RokuController::isPowerOn(mode), on) << mode.value_or("(absent)").toStdString();
}

// A complete answer fills all four fields. When fields are missing, the name falls back to "Roku
// TV", the serial to the queried address, and power to off.
TEST(RokuControl, DeviceInfoFieldsAndDefaults)
{
    const QString full = QStringLiteral("<device-info><serial-number>YN00H5555555</serial-number>"
                                        "<friendly-device-name>Bedroom — TV</friendly-device-name>"
                                        "<power-mode>DisplayOn</power-mode></device-info>");
    EXPECT_EQ(RokuController::parseDeviceInfo(full, QStringLiteral("192.168.1.20")),
              (RokuDeviceInfo{QStringLiteral("Bedroom — TV"), QStringLiteral("YN00H5555555"),
                              QStringLiteral("192.168.1.20"), true}));
    // A page with none of the tags still produces an info rather than a failure.
    EXPECT_EQ(RokuController::parseDeviceInfo(QStringLiteral("<html>not found</html>"),
                                              QStringLiteral("192.168.1.21")),
              (RokuDeviceInfo{QStringLiteral("Roku TV"), QStringLiteral("192.168.1.21"),
                              QStringLiteral("192.168.1.21"), false}));
}

// Every key from -2 to 20 is tried. Keys in the map must give the named ECP key, and every other
// key must give none. Keys 2 and 7 both send Right, and keys 3 and 6 both send Left.
TEST(RokuControl, RemoteKeyTable)
{
    const std::map<int, QString> sent = {
        {0, "Rev"},   {1, "Fwd"},    {2, "Right"}, {3, "Left"},  {4, "Up"},    {5, "Down"},  {6, "Left"},
        {7, "Right"}, {8, "Select"}, {9, "Back"},  {10, "Home"}, {11, "Play"}, {15, "Info"},
    };
    for (int hapKey = -2; hapKey <= 20; ++hapKey) {
        const auto key = rokuRemoteKeyFromHapKey(hapKey);
        const auto expected = sent.find(hapKey);
        if (expected == sent.end()) {
            EXPECT_FALSE(key) << hapKey;
            continue;
        }
        ASSERT_TRUE(key) << hapKey;
        EXPECT_EQ(ecpName(*key), expected->second) << hapKey;
    }
    // Key 15 is pinned by its enum value as well as by its ECP name.
    EXPECT_EQ(rokuRemoteKeyFromHapKey(15), RokuRemoteKey::information);
}

// ecpUrl takes a bare host: an IPv6 address gets brackets, while a host with a space, a path, user
// info or an unclosed bracket yields an invalid URL.
TEST(RokuControl, UrlsAreBuiltFromTheHostAlone)
{
    const QString path = QStringLiteral("/query/device-info");
    EXPECT_EQ(RokuHttp::ecpUrl(QStringLiteral("192.168.1.20"), 8060, path).toString(),
              QStringLiteral("http://192.168.1.20:8060/query/device-info"));
    EXPECT_EQ(RokuHttp::ecpUrl(QStringLiteral("fe80::1"), 8060, path).toString(),
              QStringLiteral("http://[fe80::1]:8060/query/device-info"));
    for (const char *bad : {"", "a b", "host/path", "user@host", "[::1"})
        EXPECT_FALSE(RokuHttp::ecpUrl(QString::fromUtf8(bad), 8060, path).isValid()) << bad;
}

// decodeUtf8 gives an empty string, not a partly decoded one, for any input that is not valid
// UTF-8: a stray 0xff byte or a multibyte character cut short.
TEST(RokuControl, TextIsDecodedStrictlyAsUtf8)
{
    EXPECT_EQ(RokuHttp::decodeUtf8(QByteArray("Salon \xe2\x80\x94 TV")), QStringLiteral("Salon — TV"));
    EXPECT_EQ(RokuHttp::decodeUtf8(QByteArray("<power-mode>PowerOn</power-mode>\xff")), QString());
    EXPECT_EQ(RokuHttp::decodeUtf8(QByteArray("cut \xe2\x80")), QString());
}

// Each controller test gets one FakeTelevision on loopback; tests reach it through tv.port().
class RokuControllerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tv.listen(QHostAddress::LocalHost)); }

    FakeTelevision tv;
    CapturedDiagnostics diagnostics;
};

TEST_F(RokuControllerTest, CommandsSendTheirKeypressesWithEmptyBodies)
{
    // Every answer is handled once the network reports it finished.
    QObject context;
    // A network made here lets the test count finished replies; the count must reach eight, one
    // for each command below.
    QNetworkAccessManager *network = RokuHttp::makeNetwork(&context);
    int finished = 0;
    // The counting connection is tied to context, so it goes away with the network when the test
    // ends.
    QObject::connect(network, &QNetworkAccessManager::finished, &context, [&] { ++finished; });
    RokuController den(QStringLiteral("127.0.0.1"), tv.serial, QStringLiteral("Den"),
                       loopbackConfig(tv.port()), network);
    // setPower sends PowerOn or PowerOff; the volume and mute calls send VolumeUp, VolumeDown and
    // VolumeMute; information sends Info; exit sends Home.
    den.setPower(true);
    den.setPower(false);
    den.volumeUp();
    den.volumeDown();
    den.mute();
    den.sendRemoteKey(RokuRemoteKey::information);
    den.sendRemoteKey(RokuRemoteKey::exit);
    den.sendKey(QStringLiteral("Select"));
    ASSERT_TRUE(waitFor([&] { return finished == 8; }))
        << finished << " answered; requests: " << joined(tv.requests()).toStdString();
    QStringList keys = tv.keypresses();
    keys.sort(); // requests run in parallel and may arrive in any order
    EXPECT_EQ(keys,
              (QStringList{"Home", "Info", "PowerOff", "PowerOn", "Select", "VolumeDown", "VolumeMute",
                           "VolumeUp"}));
    // Each keypress is a POST with no body.
    for (const QByteArray &body : tv.bodies())
        EXPECT_TRUE(body.isEmpty());
    // Commands that succeed write no diagnostics.
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
}

TEST_F(RokuControllerTest, KeypressAnsweredWithAnErrorStatusWritesNothing)
{
    // Every request to the fake is now answered with 503.
    tv.status = 503;
    QObject context;
    QNetworkAccessManager *network = RokuHttp::makeNetwork(&context);
    bool finished = false;
    QObject::connect(network, &QNetworkAccessManager::finished, &context, [&] { finished = true; });
    RokuController den(QStringLiteral("127.0.0.1"), tv.serial, QStringLiteral("Den"),
                       loopbackConfig(tv.port()), network);
    den.sendKey(QStringLiteral("PowerOn"));
    // The network reports the answer finished in the same call that hands it
    // to the controller, so once this holds the controller has seen it.
    ASSERT_TRUE(waitFor([&] { return finished; })) << joined(tv.requests()).toStdString();
    // The keypress is sent exactly once: the error status brings no second attempt and no log
    // line.
    EXPECT_EQ(tv.requests(), QStringList{"POST /keypress/PowerOn"});
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << joined(diagnostics.lines()).toStdString();
}

TEST_F(RokuControllerTest, FailedKeypressAndPollAreWritten)
{
    // Nothing listens on the fake's port once it is closed.
    const quint16 port = tv.port();
    // The port number is kept so both controllers can aim at a port that now refuses connections.
    tv.close();
    RokuController den(QStringLiteral("127.0.0.1"), tv.serial, QStringLiteral("Den"), loopbackConfig(port));
    den.sendKey(QStringLiteral("VolumeUp"));
    std::optional<bool> polled;
    // With an empty name, the log line shows nothing between "for" and the colon, as the pattern
    // below expects.
    RokuController anonymous(QStringLiteral("127.0.0.1"), tv.serial, QString(), loopbackConfig(port));
    anonymous.fetchPowerState([&](bool on) { polled = on; });
    // A failed poll still calls back, with off, so the wait needs both the callback and both log
    // lines.
    ASSERT_TRUE(waitFor([&] { return polled && diagnostics.lines().size() == 2; }))
        << joined(diagnostics.lines()).toStdString();
    EXPECT_FALSE(*polled);
    const QStringList lines = diagnostics.lines();
    EXPECT_TRUE(lines.filter(QRegularExpression("^\\[Roku\\] Keypress VolumeUp failed for Den: .+")).size()
                == 1)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QRegularExpression("^\\[Roku\\] Poll failed for : .+")).size() == 1)
        << lines.join('\n').toStdString();
}

TEST_F(RokuControllerTest, PowerStateFollowsThePowerMode)
{
    struct Case
    {
        const char *mode;
        int status;
        bool on;
    };
    // The status of a poll's answer is not looked at: only its power mode.
    const Case cases[] = {
        {"PowerOn", 200, true},   {"DisplayOn", 200, true}, {"PowerOff", 200, false},
        {"Headless", 200, false}, {"PowerOn", 500, true},
    };
    // Each case builds a fresh controller against the same fake after changing its mode and
    // status.
    for (const Case &c : cases) {
        tv.powerMode = QString::fromUtf8(c.mode);
        tv.status = c.status;
        RokuController den(QStringLiteral("127.0.0.1"), tv.serial, QStringLiteral("Den"),
                           loopbackConfig(tv.port()));
        std::optional<bool> on;
        den.fetchPowerState([&](bool state) { on = state; });
        ASSERT_TRUE(waitFor([&] { return on.has_value(); })) << c.mode;
        // With status 500 and mode PowerOn the result is still on, because the status of a poll
        // answer is ignored.
        EXPECT_EQ(*on, c.on) << c.mode << " " << c.status;
    }
    // A poll is a GET of the device-info query.
    EXPECT_EQ(tv.requests().first(), QStringLiteral("GET /query/device-info"));
}

TEST_F(RokuControllerTest, SilentTelevisionTimesOut)
{
    // The silent fake never answers, so only the 300 ms timeout ends the poll. The poll then
    // reports off and logs the network's own timeout text.
    tv.behaviour = FakeTelevision::Behaviour::silent;
    RokuNetworkConfig config = loopbackConfig(tv.port());
    config.requestTimeout = 300ms;
    RokuController den(QStringLiteral("127.0.0.1"), tv.serial, QStringLiteral("Den"), config);
    std::optional<bool> on;
    den.fetchPowerState([&](bool state) { on = state; });
    ASSERT_TRUE(waitFor([&] { return on.has_value(); }));
    EXPECT_FALSE(*on);
    EXPECT_EQ(diagnostics.lines(),
              QStringList{QStringLiteral("[Roku] Poll failed for Den: The request timed out.")});
}

TEST_F(RokuControllerTest, AddressChangeMovesLaterCommands)
{
    RokuController den(QStringLiteral("192.0.2.1"), tv.serial, QStringLiteral("Den"),
                       loopbackConfig(tv.port()));
    // The keypress reaches the fake only if sendKey uses the address set here, not the one given
    // to the constructor.
    den.setIp(QStringLiteral("127.0.0.1"));
    den.sendKey(QStringLiteral("Back"));
    ASSERT_TRUE(waitFor([&] { return tv.keypresses() == QStringList{"Back"}; }));
}

TEST_F(RokuControllerTest, DeviceInfoQuery)
{
    struct Outcome
    {
        bool called = false;
        std::optional<RokuDeviceInfo> info;
        QString error;
    };
    QObject context;
    QNetworkAccessManager *network = RokuHttp::makeNetwork(&context);
    // query runs one fetchInfo and waits for its callback. The outcome sits in a shared_ptr that
    // the callback copies, so a late callback after a timed-out wait still writes to live memory.
    const auto query = [&](const QString &address, quint16 port) {
        auto outcome = std::make_shared<Outcome>();
        RokuNetworkConfig config = loopbackConfig(port);
        RokuController::fetchInfo(*network, address, config, &context,
                                  [outcome](const std::optional<RokuDeviceInfo> &info, const QString &error) {
                                      outcome->called = true;
                                      outcome->info = info;
                                      outcome->error = error;
                                  });
        EXPECT_TRUE(waitFor([&] { return outcome->called; }));
        return *outcome;
    };

    tv.powerMode = QStringLiteral("DisplayOn");
    Outcome ok = query(QStringLiteral("127.0.0.1"), tv.port());
    ASSERT_TRUE(ok.info);
    // A 200 answer yields the fake's name and serial, the queried address, and on for DisplayOn.
    EXPECT_EQ(*ok.info, (RokuDeviceInfo{tv.name, tv.serial, QStringLiteral("127.0.0.1"), true}));

    // A television that answers with an error status is no television.
    for (int status : {404, 500, 302}) {
        tv.status = status;
        Outcome refused = query(QStringLiteral("127.0.0.1"), tv.port());
        EXPECT_FALSE(refused.info) << status;
        EXPECT_EQ(refused.error, QStringLiteral("HTTP status %1").arg(status));
    }

    // A bad host fails with some error text; the wording is not checked.
    Outcome invalid = query(QStringLiteral("not a host"), tv.port());
    EXPECT_FALSE(invalid.info);
    EXPECT_FALSE(invalid.error.isEmpty());

    // With the fake closed the connection is refused, and the callback still runs with an error.
    tv.close();
    Outcome unreachable = query(QStringLiteral("127.0.0.1"), tv.port());
    EXPECT_FALSE(unreachable.info);
    EXPECT_FALSE(unreachable.error.isEmpty());
}

// A UDP peer on loopback standing in for the search group: it records what it
// receives and sends its scripted answers to the sender.
class ScriptedResponder
{
public:
    // Binds to a free loopback port. Each datagram received is recorded, then answered with every
    // scripted answer in order, and then passed with its sender to onSearch.
    ScriptedResponder()
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        onDatagrams(m_socket, [this](const QByteArray &datagram, const QHostAddress &from, quint16 port) {
            received.append(datagram);
            for (const QByteArray &answer : answers)
                m_socket.writeDatagram(answer, from, port);
            if (onSearch)
                onSearch(from, port);
        });
    }
    // Aims the search at this socket's unicast address instead of a multicast group.
    RokuNetworkConfig config(quint16 ecpPort = 8060) const
    {
        RokuNetworkConfig config;
        config.ssdpGroup = QStringLiteral("127.0.0.1");
        config.ssdpPort = m_socket.localPort();
        // The search ends once every scripted answer is in; the deadline only
        // bounds a search that goes wrong.
        config.maxSearchAnswers = int(answers.size());
        config.searchDeadline = 20000ms;
        config.ecpPort = ecpPort;
        config.requestTimeout = 20000ms;
        return config;
    }
    // Exposes the socket so a test can send answers the search never asked for.
    QUdpSocket &socket() { return m_socket; }

    QList<QByteArray> answers;
    QList<QByteArray> received;
    std::function<void(const QHostAddress &, quint16)> onSearch;

private:
    QUdpSocket m_socket;
};

// Runs the blocking search on its own thread while this one serves events.
QStringList searchWhileServing(const RokuNetworkConfig &config)
{
    // finished is atomic because the worker thread writes it while the test thread polls it.
    std::atomic<bool> finished = false;
    QStringList found;
    std::thread search([&] {
        found = RokuScanner::runSSDPSearch(config);
        finished = true;
    });
    // The wait has its own 30 s bound. join still waits for the search to end, so found is read
    // only after the worker stops writing it.
    const bool ended = waitFor([&] { return finished.load(); }, 30000);
    search.join();
    EXPECT_TRUE(ended);
    return found;
}

// A full search answer that carries the given LOCATION among its other headers.
QByteArray answerFrom(const char *location)
{
    return QByteArray("HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nST: roku:ecp\r\n"
                      "LOCATION: ")
        + location + "\r\nUSN: uuid:roku:ecp:X\r\n\r\n";
}

TEST(RokuSearch, CollectsEveryAnswerInOrder)
{
    CapturedDiagnostics diagnostics;
    ScriptedResponder responder;
    responder.answers = {answerFrom("http://10.0.0.7:8060/"), QByteArray("no location here"),
                         QByteArray("LOCATION: http://10.0.0.8:8060/\r\n\xff\xfe"),
                         answerFrom("http://10.0.0.9:8060/"), answerFrom("http://10.0.0.7:8060/")};
    const RokuNetworkConfig config = responder.config();
    EXPECT_EQ(searchWhileServing(config), (QStringList{"10.0.0.7", "10.0.0.9", "10.0.0.7"}));
    // Exactly one search datagram goes out.
    EXPECT_EQ(responder.received, QList<QByteArray>{RokuScanner::searchMessage(config)});
    EXPECT_EQ(
        diagnostics.lines(),
        (QStringList{"[Roku] SSDP search sent, waiting for responses...", "[Roku] SSDP found 3 device(s)"}));
}

TEST(RokuSearch, EndsAtTheDeadlineWhileAnswersKeepComing)
{
    // A host that answers every 100 ms: an idle timeout alone would wait forever.
    ScriptedResponder responder;
    QHostAddress searcher;
    quint16 searcherPort = 0;
    responder.answers = {answerFrom("http://10.0.0.7:8060/")};
    // Records the searcher's address and port so the timer can keep answering it.
    responder.onSearch = [&](const QHostAddress &from, quint16 port) {
        searcher = from;
        searcherPort = port;
    };
    QTimer flood;
    // Nothing is sent until the search has arrived, because the port stays zero until then.
    QObject::connect(&flood, &QTimer::timeout, [&] {
        if (searcherPort)
            responder.socket().writeDatagram(answerFrom("http://10.0.0.8:8060/"), searcher, searcherPort);
    });
    flood.start(100);
    RokuNetworkConfig config = responder.config();
    // The default cap replaces the cap of one that config() set, so the first answer does not end
    // the search.
    config.maxSearchAnswers = RokuNetworkConfig{}.maxSearchAnswers;
    // Real time by nature: the search must stop at its own deadline. The first
    // answer needs a few milliseconds on loopback; two seconds leave ample room.
    config.searchDeadline = 2000ms;
    const QStringList found = searchWhileServing(config);
    // The scripted answer arrives before any flood answer, so it comes first in the result.
    ASSERT_FALSE(found.isEmpty());
    EXPECT_EQ(found.first(), QStringLiteral("10.0.0.7"));
}

TEST(RokuSearch, TakesABoundedNumberOfAnswers)
{
    ScriptedResponder responder;
    // Twenty answers that all name the same host: duplicates count toward the cap of five.
    for (int i = 0; i < 20; ++i)
        responder.answers.append(answerFrom("http://10.0.0.7:8060/"));
    RokuNetworkConfig config = responder.config();
    config.maxSearchAnswers = 5;
    EXPECT_EQ(searchWhileServing(config).size(), 5);
}

// Scanner tests pass the scheduler to waitFor and advance it to reach the 15 s power poll.
class RokuScannerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tv.listen(QHostAddress::LocalHost)); }

    ManualScheduler scheduler;
    FakeTelevision tv;
    CapturedDiagnostics diagnostics;
};

TEST_F(RokuScannerTest, TelevisionAnsweringTwiceIsQueriedTwiceAndReportedOnce)
{
    ScriptedResponder responder;
    // Answers are queried one after another: the failure at 127.0.0.2, where
    // nothing listens, is written only once the second answer was dealt with.
    responder.answers = {answerFrom("http://127.0.0.1:8060/"), answerFrom("http://127.0.0.1:8060/"),
                         answerFrom("http://127.0.0.2:8060/")};
    // Queries go to the fake's port at whichever host an answer names; nothing listens on that
    // port at 127.0.0.2.
    auto scanner = std::make_unique<RokuScanner>(scheduler, responder.config(tv.port()));
    QList<RokuDeviceInfo> discovered;
    QList<std::pair<QString, bool>> states;
    scanner->onDiscovered = [&](const RokuDeviceInfo &info) { discovered.append(info); };
    scanner->onStateChanged = [&](const QString &serial, bool on) { states.append({serial, on}); };
    scanner->start();
    // This holds once the third answer's failure is logged. Because answers are queried in order,
    // all three have then been handled.
    const auto lastQueried = [&] {
        return !diagnostics.lines().filter(QStringLiteral("[Roku] Failed to query 127.0.0.2: ")).isEmpty();
    };
    ASSERT_TRUE(waitFor(lastQueried, 20000, &scheduler)) << joined(diagnostics.lines()).toStdString();
    EXPECT_EQ(tv.requests(), QStringList(2, QStringLiteral("GET /query/device-info")));
    ASSERT_EQ(discovered.size(), 1);
    EXPECT_EQ(discovered.first(), (RokuDeviceInfo{tv.name, tv.serial, QStringLiteral("127.0.0.1"), true}));
    EXPECT_TRUE(diagnostics.contains("[Roku] SSDP found 3 device(s)"));
    EXPECT_EQ(diagnostics.lines().filter("[Roku] Discovered: ").size(), 1);
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[Roku] Discovered: Living Room TV at "
                                                    "127.0.0.1 (serial: X00000000001)")));

    // Fifteen seconds later every known television is polled.
    tv.powerMode = QStringLiteral("PowerOff");
    // Advancing 15 s reaches the poll, which reads the fake's new PowerOff mode.
    scheduler.advance(15s);
    ASSERT_TRUE(waitFor([&] { return !states.isEmpty(); }, 20000, &scheduler));
    EXPECT_EQ(states, (QList<std::pair<QString, bool>>{{tv.serial, false}}));

    // A television that stops answering is polled and reported off.
    tv.close();
    scheduler.advance(15s);
    ASSERT_TRUE(waitFor([&] { return states.size() == 2; }, 20000, &scheduler)) << states.size();
    EXPECT_EQ(states.last(), std::make_pair(tv.serial, false));
    EXPECT_EQ(discovered.size(), 1);
}

TEST_F(RokuScannerTest, TelevisionAnsweringWithAnErrorIsNotAdded)
{
    tv.status = 500;
    ScriptedResponder responder;
    responder.answers = {answerFrom("http://127.0.0.1:8060/")};
    RokuScanner scanner(scheduler, responder.config(tv.port()));
    bool discovered = false;
    bool polled = false;
    scanner.onDiscovered = [&](const RokuDeviceInfo &) { discovered = true; };
    scanner.onStateChanged = [&](const QString &, bool) { polled = true; };
    scanner.start();
    const QString line = QStringLiteral("[Roku] Failed to query 127.0.0.1: HTTP status 500");
    ASSERT_TRUE(waitFor([&] { return diagnostics.contains(line); }, 20000, &scheduler))
        << joined(diagnostics.lines()).toStdString();
    // The line is written after the only answer was dealt with, and advance()
    // runs the poll itself: nothing can still be on its way.
    scheduler.advance(15s);
    // The failed query added no set, so neither discovery nor the poll reported anything.
    EXPECT_FALSE(discovered);
    EXPECT_FALSE(polled);
    // The fake saw only the single device-info query.
    EXPECT_EQ(tv.requests(), QStringList{"GET /query/device-info"});
}

TEST_F(RokuScannerTest, DestroyingTheScannerMidSearchIsHarmless)
{
    ScriptedResponder responder;
    responder.answers = {answerFrom("http://127.0.0.1:8060/")};
    RokuNetworkConfig config = responder.config(tv.port());
    // The search stays out until the scanner goes.
    config.maxSearchAnswers = RokuNetworkConfig{}.maxSearchAnswers;
    bool called = false;
    {
        // The scanner lives only in this block, so it is destroyed while its search is still
        // waiting for more answers.
        RokuScanner scanner(scheduler, config);
        scanner.onDiscovered = [&](const RokuDeviceInfo &) { called = true; };
        scanner.start();
        // Wait until the search is out and answered, then drop the scanner.
        ASSERT_TRUE(waitFor([&] { return !responder.received.isEmpty(); }, 20000, &scheduler));
    } // waits for the search to stop
    // What the search left for the scheduler runs now; nothing else is pending.
    scheduler.runPending();
    // The answer the search got was never queried, onDiscovered never ran, and the scanner left no
    // timer active.
    EXPECT_FALSE(called);
    EXPECT_TRUE(tv.requests().isEmpty());
    EXPECT_EQ(scheduler.activeTimers(), 0);
}
