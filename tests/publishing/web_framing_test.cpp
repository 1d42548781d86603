// The web server's listener and request framing, over real loopback sockets.

#include "web_test_support.h"

#include "fakes/CapturedDiagnostics.h"
#include "publishing/WebServerFramer.h"
#include "publishing/WebServerListener.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <array>
#include <cstring>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <thread>

namespace {

const QByteArray titleAnswer =
    expectedResponse("200 OK", "application/json", "{\"title\":\"Kestrune\"}");

TEST(WebServerFramerTest, ContentLengthTable)
{
    struct Case
    {
        const char *header;
        qint64 length;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 7", 7},
        {"POST / HTTP/1.1\r\ncontent-length:\t 9 \t", 9},
        {"POST / HTTP/1.1\r\nContent-Length: +12", 12},
        {"POST / HTTP/1.1\r\nContent-Length: -5", 0},
        {"POST / HTTP/1.1\r\nContent-Length: abc", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 1 2", 0},
        {"POST / HTTP/1.1\r\nContent-Length: ", 0},
        {"POST / HTTP/1.1\r\nContent-Length : 5", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 8", 3},
        {"POST / HTTP/1.1\r\nHost: x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WebServerFramer::parseContentLength(QString::fromUtf8(c.header)), c.length) << c.header;
}

TEST(WebServerFramerTest, FramesAcrossPiecesAndKeepsOnlyTheDeclaredBody)
{
    WebServerFramer framer;
    const QByteArray request = "POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n0123456789abcdefghij";
    qsizetype completedAt = -1;
    for (qsizetype i = 0; i < request.size(); ++i) {
        if (framer.append(request.constData() + i, 1) == WebServerFramer::State::complete && completedAt < 0)
            completedAt = i;
    }
    EXPECT_EQ(completedAt, request.indexOf("ab") + 1);
    ASSERT_EQ(framer.state(), WebServerFramer::State::complete);
    EXPECT_EQ(framer.header(), QStringLiteral("POST /x HTTP/1.1\r\nContent-Length: 12"));
    EXPECT_EQ(framer.body(), QByteArray("0123456789ab"));
}

TEST(WebServerFramerTest, LimitsAndUtf8)
{
    const WebServerFramer::Limits limits{16, 10};
    struct Case
    {
        QByteArray bytes;
        WebServerFramer::State state;
    };
    using S = WebServerFramer::State;
    const Case cases[] = {
        {"GET /0123456789\r\n\r\n", S::complete},        // 15 header bytes
        {"GET /01234567890\r\n\r\n", S::complete},       // 16: the limit itself
        {"GET /012345678901\r\n\r\n", S::rejected},      // 17
        {"GET /0123456789012345678", S::rejected},       // no end in sight past the limit
        {"GET /0123456789", S::incomplete},
        {"POST / \r\nContent-Length: 10\r\n\r\n", S::rejected}, // header over 16 anyway
        {"P\r\nContent-Length:10\r\n\r\n", S::rejected}, // 22 bytes of header
        {"GET /\xff\r\n\r\n", S::rejected},
        {"GET /\xc3\xa9\r\n\r\n", S::complete},
    };
    for (const Case &c : cases) {
        WebServerFramer framer(limits);
        EXPECT_EQ(framer.append(c.bytes), c.state) << c.bytes.toStdString();
    }
    WebServerFramer body({64, 10});
    EXPECT_EQ(body.append("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), S::incomplete);
    WebServerFramer tooLong({64, 10});
    EXPECT_EQ(tooLong.append("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n"), S::rejected);
}

class WebFramingTest : public WebServerFixture
{
};

TEST_F(WebFramingTest, AnswersWithExactBytesAndCloses)
{
    startServer();
    RawClient client(port());
    client.send(getRequest("/api/title"));
    EXPECT_EQ(client.readToEnd(), titleAnswer);
    EXPECT_TRUE(client.closed());
}

TEST_F(WebFramingTest, MethodTable)
{
    startServer();
    struct Case
    {
        QByteArray request;
        QByteArray response;
    };
    const QByteArray notAllowed = expectedResponse("405 Method Not Allowed", "text/plain", "Method Not Allowed");
    const Case cases[] = {
        {"HEAD / HTTP/1.1\r\n\r\n", notAllowed},
        {"get / HTTP/1.1\r\n\r\n", notAllowed},
        {"DELETE /api/title HTTP/1.1\r\n\r\n", notAllowed},
        {"OPTIONS /anything HTTP/1.1\r\n\r\n", expectedResponse("204 No Content", "text/plain", "")},
        {"GET /nowhere HTTP/1.1\r\n\r\n", expectedResponse("404 Not Found", "text/plain", "Not Found")},
        {"POST /nowhere HTTP/1.1\r\n\r\n", expectedResponse("404 Not Found", "text/plain", "Not Found")},
        // Empty lines before the request line are skipped; extra spaces are too.
        {"\r\nGET   /api/title   HTTP/1.1\r\n\r\n", titleAnswer},
        {"GET /api/title\r\n\r\n", titleAnswer},
        // No target: no answer.
        {"GET\r\n\r\n", ""},
        {"\r\n\r\n", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exchange(port(), c.request), c.response) << c.request.toStdString();
}

TEST_F(WebFramingTest, AssemblesHeaderPiecesAndALateBody)
{
    startServer();
    RawClient client(port());
    for (const QByteArray &piece : {QByteArray("POST /api/floorplan/pos"), QByteArray("itions HTTP/1.1\r"),
                                    QByteArray("\nContent-Length: 7\r\n"), QByteArray("\r\n")}) {
        client.send(piece);
        std::this_thread::sleep_for(20ms);
    }
    // The header is complete but the body is not: no answer yet.
    EXPECT_EQ(client.readToEnd(150ms), QByteArray());
    EXPECT_FALSE(client.closed());
    client.send("{\"a\":1}");
    EXPECT_EQ(client.readToEnd(), expectedResponse("200 OK", "application/json", "{\"ok\":true}"));
    EXPECT_EQ(preferences.stringValue(QStringLiteral("sensorPositions")), QStringLiteral("{\"a\":1}"));
}

TEST_F(WebFramingTest, BodyIsTheDeclaredLength)
{
    startServer();
    struct Case
    {
        QByteArray lengthLine;
        QByteArray body;
        QByteArray stored; // empty: refused as "Invalid data"
    };
    const Case cases[] = {
        {"Content-Length: 12", "0123456789abcdefghij", "0123456789ab"},
        {"content-length: 4", "wxyz", "wxyz"},
        {"Content-Length : 4", "wxyz", ""},
        {"Content-Length: -5", "wxyz", ""},
        {"Content-Length: letters", "wxyz", ""},
    };
    for (const Case &c : cases) {
        preferences.remove(QStringLiteral("sensorPositions"));
        const QByteArray request =
            "POST /api/floorplan/positions HTTP/1.1\r\n" + c.lengthLine + "\r\n\r\n" + c.body;
        const QByteArray response = exchange(port(), request);
        if (c.stored.isEmpty()) {
            EXPECT_EQ(response, expectedResponse("400 Bad Request", "text/plain", "Invalid data"));
            EXPECT_FALSE(preferences.contains(QStringLiteral("sensorPositions")));
        } else {
            EXPECT_EQ(bodyOf(response), QByteArray("{\"ok\":true}")) << c.lengthLine.toStdString();
            EXPECT_EQ(preferences.stringValue(QStringLiteral("sensorPositions")).toUtf8(), c.stored);
        }
    }
}

TEST_F(WebFramingTest, UnframableRequestsCloseWithoutAnAnswer)
{
    startServer();
    const QByteArray cases[] = {
        "GET / HTTP/1.1\r\n",                            // the peer stops before the blank line
        "GET /\xff\xfe HTTP/1.1\r\n\r\n",                // not UTF-8
        "POST /api/title HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"t", // body cut short
    };
    for (const QByteArray &request : cases) {
        RawClient client(port());
        client.send(request);
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), QByteArray()) << request.toStdString();
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(WebFramingTest, APeerThatHalfClosesAfterItsRequestIsAnswered)
{
    startServer();
    RawClient client(port());
    client.send(getRequest("/api/title"));
    client.shutdownWrite();
    EXPECT_EQ(client.readToEnd(), titleAnswer);
}

TEST_F(WebFramingTest, ASecondRequestOnTheConnectionIsNeverRead)
{
    startServer();
    RawClient client(port());
    client.send(getRequest("/api/title") + postRequest("/api/title", "{\"title\":\"Other\"}"));
    EXPECT_EQ(client.readToEnd(), titleAnswer);
    EXPECT_TRUE(client.closed());
    EXPECT_FALSE(preferences.contains(QStringLiteral("dashboardTitle")));
}

TEST_F(WebFramingTest, DefaultCapsCloseOversizedRequestsAtOnce)
{
    startServer();
    {
        RawClient client(port());
        client.send("GET / HTTP/1.1\r\nX-Pad: " + QByteArray(64 * 1024, 'a'));
        EXPECT_EQ(client.readToEnd(), QByteArray());
        EXPECT_TRUE(client.closed());
    }
    {
        // A header just under the cap is served.
        const QByteArray request = "GET /api/title HTTP/1.1\r\nX-Pad: " + QByteArray(60 * 1024, 'a') + "\r\n\r\n";
        EXPECT_EQ(exchange(port(), request), titleAnswer);
    }
    {
        // A body over 32 MiB is refused on its announcement, before any byte of it.
        RawClient client(port());
        client.send("POST /api/floorplan HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n");
        EXPECT_EQ(client.readToEnd(), QByteArray());
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(WebFramingTest, IdleConnectionsAreClosedUnanswered)
{
    WebServer::Options options;
    options.idleTimeout = 1500ms;
    startServer(options);
    RawClient silent(port());
    RawClient partial(port());
    partial.send("GET /api/ti");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(partial.readToEnd(10s), QByteArray());
    EXPECT_TRUE(partial.closed());
    EXPECT_EQ(silent.readToEnd(10s), QByteArray());
    EXPECT_TRUE(silent.closed());
    EXPECT_LT(clock.elapsed(), 8000);
    // Progress keeps a slow client alive past the timeout.
    RawClient slow(port());
    for (const char *piece : {"GET /api/", "title HTTP/1.1\r\n", "\r\n"}) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(slow.send(piece));
    }
    EXPECT_EQ(slow.readToEnd(), titleAnswer);
}

TEST_F(WebFramingTest, FiftyClientsAtOnce)
{
    startServer();
    // All fifty are open with half a request before any is finished, so the
    // server must hold them together.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->send("GET /api/ti");
    }
    std::vector<std::future<QByteArray>> answers;
    for (auto &client : clients) {
        RawClient *c = client.get();
        answers.push_back(std::async(std::launch::async, [c] {
            c->send("tle HTTP/1.1\r\n\r\n");
            return c->readToEnd();
        }));
    }
    for (auto &answer : answers)
        EXPECT_EQ(answer.get(), titleAnswer);
}

TEST_F(WebFramingTest, AtTheCapTheLongestQuietUnansweredConnectionMakesRoom)
{
    WebServer::Options options;
    options.maxConnections = 3;
    startServer(options);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        held.back()->send("GET /");
        std::this_thread::sleep_for(50ms);
    }
    held[0]->send("api/"); // now held[1] has been quiet the longest
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100 && server->openConnections() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exchange(port(), getRequest("/api/title")), titleAnswer);
    EXPECT_EQ(held[1]->readToEnd(), QByteArray());
    EXPECT_TRUE(held[1]->closed());
    held[0]->send("title HTTP/1.1\r\n\r\n");
    EXPECT_EQ(held[0]->readToEnd(), titleAnswer);
    held[2]->send(" HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(held[2]->readToEnd().startsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(WebFramingTest, AtTheCapWithEveryAnswerStalledTheLongestStalledMakesRoom)
{
    WebServer::Options options;
    options.maxConnections = 4;
    startServer(options);
    const QByteArray image(4 * 1024 * 1024, 'i');
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", image, "image/png"))), "{\"ok\":true}");
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port(), 4096));
        stalled.back()->send(getRequest("/api/floorplan"));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(exchange(port(), getRequest("/api/title")), titleAnswer);
}

TEST_F(WebFramingTest, AHeaderMustBeCompleteWithinItsDeadline)
{
    WebServer::Options options;
    options.headerTimeout = 800ms;
    startServer(options);
    // One byte every 100 ms is progress, but the header never ends in time.
    RawClient trickler(port());
    const QByteArray request = getRequest("/api/title");
    QElapsedTimer clock;
    clock.start();
    bool cut = false;
    for (qsizetype i = 0; i < request.size() - 1 && !cut; ++i) {
        cut = !trickler.send(request.mid(i, 1));
        std::this_thread::sleep_for(100ms);
        pollfd entry{trickler.descriptor(), POLLIN, 0};
        cut = cut || ::poll(&entry, 1, 0) > 0;
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(trickler.readToEnd(2s), QByteArray());
    EXPECT_TRUE(trickler.closed());
    EXPECT_GE(clock.elapsed(), 700);
    // The body has no such deadline: it only has to keep coming.
    RawClient uploader(port());
    ASSERT_TRUE(uploader.send("POST /api/title HTTP/1.1\r\nContent-Length: 17\r\n\r\n"));
    for (char c : QByteArray(R"({"title":"Slow"})")) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(uploader.send(QByteArray(1, c)));
    }
    ASSERT_TRUE(uploader.send(" "));
    EXPECT_EQ(uploader.readToEnd(), expectedResponse("200 OK", "application/json", R"({"title":"Slow"})"));
}

TEST_F(WebFramingTest, TricklingClientsBeyondTheCapCannotLockTheDashboardOut)
{
    WebServer::Options options;
    options.maxConnections = 20;
    startServer(options);
    // Thirty clients, each sending one header byte now and then, for longer
    // than the others need.
    std::vector<std::unique_ptr<RawClient>> tricklers;
    for (int i = 0; i < 30; ++i) {
        tricklers.push_back(std::make_unique<RawClient>(port()));
        tricklers.back()->send("G");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto &t : tricklers)
            t->send("E");
        std::this_thread::sleep_for(30ms);
        // A newcomer is answered at once every time.
        EXPECT_EQ(exchange(port(), getRequest("/api/title")), titleAnswer) << "round " << round;
    }
    EXPECT_LE(server->openConnections(), 20);
}

TEST_F(WebFramingTest, TheDefaultAddressServesIPv4AndIPv6)
{
    WebServer::Options options;
    options.port = 0; // the default address: every interface, both families
    server = std::make_unique<WebServer>(database, store, options, preferences);
    ASSERT_TRUE(server->start());
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpSocket client;
        client.connectToHost(address, server->port());
        if (!client.waitForConnected(5000)) {
            EXPECT_EQ(address, QHostAddress(QHostAddress::LocalHostIPv6)) << client.errorString().toStdString();
            continue; // no IPv6 loopback on this machine
        }
        client.write(getRequest("/api/title"));
        QByteArray answer;
        while (client.waitForReadyRead(5000))
            answer += client.readAll();
        answer += client.readAll();
        EXPECT_EQ(answer, titleAnswer) << address.toString().toStdString();
    }
}

TEST_F(WebFramingTest, APortInUseFailsWithADiagnosticAndListensNowhere)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    CapturedDiagnostics diagnostics;
    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = occupant.serverPort();
    WebServer server(database, store, options, preferences);
    EXPECT_FALSE(server.start());
    EXPECT_EQ(server.port(), 0);
    ASSERT_EQ(diagnostics.lines().size(), 1);
    EXPECT_TRUE(diagnostics.lines()[0].startsWith(QStringLiteral("[Web] Server failed: ")))
        << diagnostics.lines()[0].toStdString();
    EXPECT_GT(diagnostics.lines()[0].size(), QStringLiteral("[Web] Server failed: ").size());
}

TEST_F(WebFramingTest, AListenerThatFailsLaterIsReported)
{
    startServer();
    CapturedDiagnostics diagnostics;
    // With no descriptor left for the process, accepting the next connection fails.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = rlim_t(client);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
    QStringList lines;
    for (int i = 0; i < 500 && lines.isEmpty(); ++i) {
        std::this_thread::sleep_for(10ms);
        lines = diagnostics.lines();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(client);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[Web] Server failed: "))) << lines[0].toStdString();
}

TEST_F(WebFramingTest, StopFreesThePortAtOnce)
{
    CapturedDiagnostics diagnostics;
    startServer();
    const quint16 used = port();
    EXPECT_TRUE(diagnostics.contains(QStringLiteral("[Web] Server listening on port %1").arg(used)));
    server->stop();
    EXPECT_EQ(server->port(), 0);
    EXPECT_FALSE(RawClient(used).connected());

    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = used;
    WebServer again(database, store, options, preferences);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(exchange(used, getRequest("/api/title")), titleAnswer);
    again.stop();
    // A stopped server starts again.
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.port(), used);
    EXPECT_EQ(exchange(used, getRequest("/api/title")), titleAnswer);
}

TEST_F(WebFramingTest, AnOpenConnectionIsAnsweredAfterStop)
{
    startServer();
    RawClient client(port());
    client.send("GET /api/title HTTP/1.1\r\n");
    server->stop();
    client.send("\r\n");
    EXPECT_EQ(client.readToEnd(), titleAnswer);
}

TEST_F(WebFramingTest, LargeAnswersSurviveSlowReadersAndVanishedPeers)
{
    startServer();
    QByteArray image(6 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char((i * 7919) >> 3);
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", image, "image/png"))),
              QByteArray("{\"ok\":true}"));
    // A peer that leaves without reading its answer costs nothing, also one
    // that resets the connection half-way through the file.
    for (int i = 0; i < 3; ++i) {
        RawClient quitter(port());
        quitter.send(getRequest("/api/floorplan"));
        RawClient resetter(port(), 4096);
        resetter.send(getRequest("/api/floorplan"));
        std::this_thread::sleep_for(50ms);
        resetter.abort();
    }
    std::this_thread::sleep_for(100ms);
    // A reader that starts late gets every byte (the server's sends are partial).
    RawClient late(port());
    late.send(getRequest("/api/floorplan"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late.readToEnd(), expectedResponse("200 OK", "image/png", image));
}

TEST_F(WebFramingTest, ClientsThatNeverReadHoldBoundedMemory)
{
    WebServer::Options options;
    options.answerMemory = 8 * 1024 * 1024;
    startServer(options);
    // The largest positions text there can be; every answer is a buffer of its own.
    const QByteArray positions = "{\"a\":\"" + QByteArray(1024 * 1024 - 8, 'p') + "\"}";
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan/positions", positions))), "{\"ok\":true}");

    std::vector<std::unique_ptr<RawClient>> stuck;
    qint64 most = 0;
    for (int i = 0; i < 40; ++i) {
        stuck.push_back(std::make_unique<RawClient>(port(), 4096));
        stuck.back()->send(getRequest("/api/floorplan/positions"));
        most = std::max(most, server->bufferedAnswerBytes());
    }
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(10ms);
        most = std::max(most, server->bufferedAnswerBytes());
    }
    EXPECT_LE(most, options.answerMemory);
    EXPECT_GT(most, 0); // some answers did wait in memory

    // A dashboard request waits for room, and gets it once they are gone.
    auto title = std::async(std::launch::async, [p = port()] { return exchange(p, getRequest("/api/title")); });
    std::this_thread::sleep_for(100ms);
    stuck.clear();
    EXPECT_EQ(title.get(), titleAnswer);
    for (int i = 0; i < 200 && server->bufferedAnswerBytes() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->bufferedAnswerBytes(), 0);
}

// Uploads that never finish: the bodies they announce are held in one
// bounded budget; a request whose body does not fit is closed unanswered,
// the dashboard is answered throughout, and the room comes back.
TEST_F(WebFramingTest, UnfinishedUploadsHoldBoundedMemory)
{
    WebServer::Options options;
    options.requestBodyMemory = 8 * 1024 * 1024;
    startServer(options);
    const QByteArray image(2 * 1024 * 1024, 'i');
    // Each sends its header and half of a 2 MiB body, then nothing more.
    const QByteArray unfinished = postRequest("/api/floorplan", image, "image/png").chopped(image.size() / 2);
    std::vector<std::unique_ptr<RawClient>> uploads;
    qint64 most = 0;
    for (int i = 0; i < 10; ++i) {
        uploads.push_back(std::make_unique<RawClient>(port()));
        uploads.back()->send(unfinished);
        std::this_thread::sleep_for(10ms);
        most = std::max(most, server->bufferedRequestBytes());
    }
    EXPECT_LE(most, options.requestBodyMemory);
    EXPECT_EQ(most, 4 * image.size()); // four fit
    int refused = 0;
    for (auto &upload : uploads) {
        const QByteArray answer = upload->readToEnd(200ms);
        refused += upload->closed() && answer.isEmpty();
    }
    EXPECT_EQ(refused, 6);
    EXPECT_EQ(exchange(port(), getRequest("/api/title")), titleAnswer);

    uploads.clear();
    for (int i = 0; i < 200 && server->bufferedRequestBytes() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->bufferedRequestBytes(), 0);
    EXPECT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", image, "image/png"))), "{\"ok\":true}");
}

TEST_F(WebFramingTest, TheFloorPlanIsSentFromItsFileAndAReplacementDoesNotTearIt)
{
    startServer();
    auto image = [](char seed) {
        QByteArray bytes(6 * 1024 * 1024, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(((i * 7919) >> 3) + seed);
        return bytes;
    };
    const QByteArray first = image(1), second = image(2);
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", first, "image/png"))), "{\"ok\":true}");
    // Forty clients that never read cost no answer memory at all.
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 40; ++i) {
        stuck.push_back(std::make_unique<RawClient>(port(), 4096));
        stuck.back()->send(getRequest("/api/floorplan"));
    }
    RawClient slow(port(), 4096);
    slow.send(getRequest("/api/floorplan"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->bufferedAnswerBytes(), 0);
    // Replaced while the slow reader is half-way: it still gets the image it began.
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", second, "image/png"))), "{\"ok\":true}");
    EXPECT_EQ(slow.readToEnd(), expectedResponse("200 OK", "image/png", first));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/png", second));
}

TEST(WebServerBindTest, APortBelow1024SaysWhatIsMissingAndHowToGrantIt)
{
    const QString line = WebServerListener::bindFailure(80, EACCES, QStringLiteral("/opt/kestrune/kestrune"));
    EXPECT_TRUE(line.contains(QStringLiteral("port 80"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("sudo setcap cap_net_bind_service=+ep /opt/kestrune/kestrune")))
        << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("make run"))) << line.toStdString();
    // Other failures keep the system's own words.
    EXPECT_EQ(WebServerListener::bindFailure(8080, EADDRINUSE, QStringLiteral("/x")),
              QString::fromLocal8Bit(std::strerror(EADDRINUSE)));
}

TEST(WebServerBindTest, WithoutTheRightToBindLowPortsTheLineNamesTheProgram)
{
    // A child process without CAP_NET_BIND_SERVICE, as a normal user is.
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe(pipe.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
            ::syscall(SYS_capset, &header, data);
        }
        WebServerListener listener({}, {});
        QString error;
        const QByteArray out = listener.listen(QHostAddress::LocalHost, 80, &error)
            ? QByteArray("bound")
            : error.toUtf8();
        [[maybe_unused]] const ssize_t written = ::write(pipe[1], out.constData(), size_t(out.size()));
        ::_exit(0);
    }
    ::close(pipe[1]);
    QByteArray out;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(pipe[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, got);
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    if (out == "bound")
        GTEST_SKIP() << "this machine lets anyone bind port 80";
    if (out.contains("Address already in use"))
        GTEST_SKIP() << "port 80 is taken here";
    EXPECT_TRUE(out.contains("sudo setcap cap_net_bind_service=+ep ")) << out.toStdString();
    EXPECT_TRUE(out.contains("make run")) << out.toStdString();
}

} // namespace
