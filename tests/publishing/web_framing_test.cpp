// The web server's listener and request framing, over real loopback sockets.

#include "web_test_support.h"

#include "fakes/CapturedDiagnostics.h"
#include "publishing/WebServerFramer.h"
#include "publishing/WebServerListener.h"

#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <array>
#include <cstring>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

const QByteArray titleAnswer = expectedResponse("200 OK", "application/json", "{\"title\":\"Kestrune\"}");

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
        {"GET /0123456789\r\n\r\n", S::complete}, // 15 header bytes
        {"GET /01234567890\r\n\r\n", S::complete}, // 16: the limit itself
        {"GET /012345678901\r\n\r\n", S::rejected}, // 17
        {"GET /0123456789012345678", S::rejected}, // no end in sight past the limit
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
    EXPECT_EQ(tooLong.append("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123"), S::tooLarge);
    EXPECT_EQ(tooLong.header(), QStringLiteral("POST / HTTP/1.1\r\nContent-Length: 11"));
    EXPECT_EQ(tooLong.receivedBytes(), 0); // none of the body is kept
}

class WebFramingTest : public WebServerFixture
{
protected:
    // Starts an upload from `from` that sends `bytes` and then nothing more,
    // once the server has read them all or answered it. Gives its answer
    // when it was refused (at once), else nothing.
    QByteArray startUnfinishedUpload(std::vector<std::unique_ptr<RawClient>> &uploads, quint32 from,
                                     const QByteArray &bytes, qint64 *mostHeld = nullptr)
    {
        const qint64 readBefore = server->bytesRead();
        uploads.push_back(std::make_unique<RawClient>(port(), 0, from));
        RawClient &upload = *uploads.back();
        upload.send(bytes);
        const bool settled = pollFor([&] {
            if (mostHeld)
                *mostHeld = std::max(*mostHeld, server->bufferedRequestBytes());
            return server->bytesRead() == readBefore + bytes.size() || upload.readable(0ms);
        });
        EXPECT_TRUE(settled) << server->bytesRead() - readBefore << " bytes read";
        if (!upload.readable(0ms))
            return {};
        const QByteArray answer = upload.readAnswer();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << answer.toStdString();
        EXPECT_FALSE(upload.reset());
        return answer;
    }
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
    const QByteArray notAllowed =
        expectedResponse("405 Method Not Allowed", "text/plain", "Method Not Allowed");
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
    qint64 sent = 0;
    for (const QByteArray &piece : {QByteArray("POST /api/floorplan/pos"), QByteArray("itions HTTP/1.1\r"),
                                    QByteArray("\nContent-Length: 19\r\n"), QByteArray("\r\n")}) {
        client.send(piece);
        sent += piece.size();
        // Each piece is read before the next is sent, so they really arrive apart.
        ASSERT_TRUE(pollFor([&] { return server->bytesRead() == sent; })) << server->bytesRead();
    }
    // The header is complete but the body is not: no answer yet (an early
    // answer would also break the one checked below).
    EXPECT_FALSE(client.readable(0ms));
    client.send(R"({"a":{"x":0,"y":1}})");
    EXPECT_EQ(client.readToEnd(), expectedResponse("200 OK", "application/json", "{\"ok\":true}"));
    EXPECT_EQ(preferences.stringValue(QStringLiteral("sensorPositions")),
              QStringLiteral(R"({"a":{"x":0,"y":1}})"));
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
    const QByteArray pin = R"({"a":{"x":0,"y":1}})"; // 19 bytes
    const Case cases[] = {
        {"Content-Length: 19", pin + "0123456789", pin},
        {"content-length: 19", pin, pin},
        {"Content-Length : 19", pin, ""},
        {"Content-Length: -5", pin, ""},
        {"Content-Length: letters", pin, ""},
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
        "GET / HTTP/1.1\r\n", // the peer stops before the blank line
        "GET /\xff\xfe HTTP/1.1\r\n\r\n", // not UTF-8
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
        const QByteArray request =
            "GET /api/title HTTP/1.1\r\nX-Pad: " + QByteArray(60 * 1024, 'a') + "\r\n\r\n";
        EXPECT_EQ(exchange(port(), request), titleAnswer);
    }
}

TEST_F(WebFramingTest, AnUploadOverTheLimitIsAnsweredWhileItsClientKeepsSending)
{
    startServer();
    const QByteArray floorPlanBefore = get("/api/floorplan");
    RawClient client(port());
    // Refused on its announcement: none of the body is read into memory,
    // and the answer reaches a client that is still sending.
    ASSERT_TRUE(client.send("POST /api/floorplan HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
                            "Content-Length: 33554433\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const QByteArray piece(64 * 1024, 'x');
        while (!stop && client.send(piece)) {}
    });
    const QByteArray answer = client.readToEnd();
    const bool closed = client.closed();
    const bool reset = client.reset();
    stop = true;
    client.shutdownWrite(); // ends the sender's last send at once
    sender.join();
    EXPECT_EQ(answer,
              expectedResponse("413 Content Too Large", "application/json",
                               R"({"error":"The floor plan image is larger than the 32 MiB limit.",)"
                               R"("limitBytes":33554432})"));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(reset); // an orderly close: the answer is not destroyed
    EXPECT_EQ(server->bufferedRequestBytes(), 0);
    EXPECT_EQ(get("/api/floorplan"), floorPlanBefore);
}

TEST_F(WebFramingTest, IdleConnectionsAreClosedUnanswered)
{
    WebServer::Options options;
    options.ioThreads = 1; // one sweep looks at both connections at one time
    startServer(options);
    // Clients that never send a byte.
    RawClient silent(port());
    ASSERT_TRUE(pollFor([&] { return server->openConnections() == 1; })) << server->openConnections();
    serverClock.advance(20s);
    RawClient later(port());
    ASSERT_TRUE(pollFor([&] { return server->openConnections() == 2; })) << server->openConnections();
    serverClock.advance(10s); // 30 s since the first came, 10 s since the other
    EXPECT_EQ(silent.readToEnd(), QByteArray());
    EXPECT_TRUE(silent.closed());
    EXPECT_FALSE(later.readable(0ms));
    later.send(getRequest("/api/title"));
    EXPECT_EQ(later.readToEnd(), titleAnswer);
}

TEST_F(WebFramingTest, AClientThatStopsReadingItsAnswerIsClosedOnceIdle)
{
    WebServer::Options options;
    options.ioThreads = 1; // one sweep looks at both connections at one time
    startServer(options);
    const QByteArray image(4 * 1024 * 1024, 'i');
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", image, "image/png"))), "{\"ok\":true}");
    // Each reads nothing of a floor plan far larger than its window.
    RawClient first(port(), 4096);
    first.send(getRequest("/api/floorplan"));
    ASSERT_TRUE(first.readable());
    serverClock.advance(10s);
    RawClient second(port(), 4096);
    second.send(getRequest("/api/floorplan"));
    ASSERT_TRUE(second.readable());
    ASSERT_TRUE(pollFor([&] { return server->openConnections() == 2; })) << server->openConnections();
    serverClock.advance(20s); // the first answer has not moved for 30 s, the second for 20 s
    EXPECT_TRUE(pollFor([&] { return server->openConnections() == 1; })) << server->openConnections();
    serverClock.advance(10s);
    EXPECT_TRUE(pollFor([&] { return server->openConnections() == 0; })) << server->openConnections();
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
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<RawClient>(port()));
    held[1]->send("GET /");
    ASSERT_TRUE(pollFor([&] { return server->bytesRead() == 5; })) << server->bytesRead();
    // The others send later, so held[1] has been quiet the longest.
    serverClock.advance(1s);
    held[0]->send("GET /api/");
    held[2]->send("GET /");
    ASSERT_TRUE(pollFor([&] { return server->bytesRead() == 5 + 9 + 5; })) << server->bytesRead();
    ASSERT_EQ(server->openConnections(), 3);
    EXPECT_EQ(exchange(port(), getRequest("/api/title")), titleAnswer);
    EXPECT_EQ(held[1]->readToEnd(), QByteArray());
    EXPECT_TRUE(held[1]->closed());
    held[0]->send("title HTTP/1.1\r\n\r\n");
    EXPECT_EQ(held[0]->readToEnd(), titleAnswer);
    held[2]->send(" HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(held[2]->readToEnd().startsWith("HTTP/1.1 200 OK\r\n"));
}

// Clients beyond the places wait, unaccepted, for one to come free; a
// client just accepted, whose request has not been read yet, is not dropped
// for a newer one, and a burst far beyond the places is answered whole,
// without a reset.
TEST_F(WebFramingTest, ClientsBeyondThePlacesWaitAndNoneIsDropped)
{
    WebServer::Options options;
    options.maxConnections = 8;
    startServer(options);
    // Every place holds a client that has just connected.
    std::vector<std::unique_ptr<RawClient>> started;
    for (int i = 0; i < 8; ++i)
        started.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(pollFor([&] { return server->openConnections() == 8; })) << server->openConnections();
    // A burst of whole requests, forty times the places.
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 320; ++i) {
        burst.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(burst.back()->connected()) << i;
        ASSERT_TRUE(burst.back()->send(getRequest("/api/title"))) << i;
    }
    for (auto &client : started)
        ASSERT_TRUE(client->send(getRequest("/api/title")));
    int answered = 0;
    for (auto *group : {&started, &burst}) {
        for (size_t i = 0; i < group->size(); ++i) {
            RawClient &client = *(*group)[i];
            const QByteArray answer = client.readToEnd();
            EXPECT_EQ(answer, titleAnswer) << (group == &started ? "started " : "burst ") << i;
            EXPECT_FALSE(client.reset()) << i;
            answered += answer == titleAnswer;
            // Done with it, as a browser would be.
            (*group)[i].reset();
        }
    }
    EXPECT_EQ(answered, 8 + 320);
    EXPECT_LE(server->openConnections(), 8);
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
    }
    // Every answer has begun and cannot finish.
    for (auto &client : stalled)
        ASSERT_TRUE(client->readable());
    EXPECT_EQ(exchange(port(), getRequest("/api/title")), titleAnswer);
}

TEST_F(WebFramingTest, AHeaderMustBeCompleteWithinItsDeadline)
{
    WebServer::Options options;
    options.ioThreads = 1; // one sweep looks at both connections at one time
    startServer(options);
    // One byte a second is progress (the idle limit is 30 s), but the header
    // must end within 10 s of its first byte.
    RawClient first(port());
    RawClient second(port());
    const QByteArray request = getRequest("/api/title");
    qint64 read = 0;
    const auto sendByte = [&](RawClient &client, qsizetype at) {
        ASSERT_TRUE(client.send(request.mid(at, 1)));
        ++read;
        ASSERT_TRUE(pollFor([&] { return server->bytesRead() == read; })) << server->bytesRead();
    };
    sendByte(first, 0);
    for (qsizetype i = 1; i < 10; ++i) {
        serverClock.advance(1s);
        sendByte(first, i);
        sendByte(second, i - 1);
    }
    serverClock.advance(1s); // 10 s after the first one's first byte, 9 s after the other's
    EXPECT_EQ(first.readToEnd(), QByteArray());
    EXPECT_TRUE(first.closed());
    EXPECT_FALSE(second.readable(0ms));
    ASSERT_TRUE(second.send(request.mid(9)));
    EXPECT_EQ(second.readToEnd(), titleAnswer);

    // The body has no such deadline: it only has to keep coming.
    RawClient uploader(port());
    ASSERT_TRUE(uploader.send("POST /api/title HTTP/1.1\r\nContent-Length: 17\r\n\r\n"));
    for (char c : QByteArray(R"({"title":"Slow"} )")) {
        serverClock.advance(500ms);
        ASSERT_TRUE(uploader.send(QByteArray(1, c)));
    }
    EXPECT_EQ(uploader.readToEnd(), expectedResponse("200 OK", "application/json", R"({"title":"Slow"})"));
}

TEST_F(WebFramingTest, TricklingClientsBeyondTheCapCannotLockTheDashboardOut)
{
    WebServer::Options options;
    options.maxConnections = 20;
    options.ioThreads = 1; // connections are taken in the order they came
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
        serverClock.advance(1s);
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
    for (const QHostAddress &address :
         {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        QTcpSocket client;
        client.connectToHost(address, server->port());
        if (!client.waitForConnected(5000)) {
            EXPECT_EQ(address, QHostAddress(QHostAddress::LocalHostIPv6))
                << client.errorString().toStdString();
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
    pollFor([&] {
        lines = diagnostics.lines();
        return !lines.isEmpty();
    });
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
        ASSERT_TRUE(resetter.readable()); // the answer has begun
        resetter.abort();
    }
    // A reader that starts late gets every byte (the server's sends are partial).
    RawClient late(port(), 4096);
    late.send(getRequest("/api/floorplan"));
    ASSERT_TRUE(late.readable());
    EXPECT_EQ(late.readToEnd(), expectedResponse("200 OK", "image/png", image));
}

TEST_F(WebFramingTest, ClientsThatNeverReadHoldBoundedMemory)
{
    WebServer::Options options;
    options.answerMemory = 8 * 1024 * 1024;
    startServer(options);
    // The largest positions text there can be; every answer is a buffer of its own.
    const QByteArray positions = positionsOfSize(1024 * 1024);
    ASSERT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan/positions", positions))), "{\"ok\":true}");

    std::vector<std::unique_ptr<RawClient>> stuck;
    qint64 most = 0;
    const qint64 readAtStart = server->bytesRead();
    const QByteArray request = getRequest("/api/floorplan/positions");
    for (int i = 0; i < 40; ++i) {
        stuck.push_back(std::make_unique<RawClient>(port(), 4096));
        stuck.back()->send(request);
        most = std::max(most, server->bufferedAnswerBytes());
    }
    // Every request is read, and their answers fill the budget until no
    // further one fits.
    const qint64 oneAnswer = 1024 * 1024;
    const qint64 readBefore = readAtStart + 40 * request.size();
    EXPECT_TRUE(pollFor([&] {
        most = std::max(most, server->bufferedAnswerBytes());
        return server->bytesRead() == readBefore
            && server->bufferedAnswerBytes() > options.answerMemory - oneAnswer;
    })) << server->bytesRead() - readAtStart
        << " bytes read, " << server->bufferedAnswerBytes() << " held";
    EXPECT_LE(most, options.answerMemory);

    // A dashboard request waits for room, and gets it once they are gone.
    // (Whether it really waits depends on how much of each answer the
    // kernel took at once, so that is not checked.)
    auto title =
        std::async(std::launch::async, [p = port()] { return exchange(p, getRequest("/api/title")); });
    ASSERT_TRUE(pollFor([&] { return server->bytesRead() == readBefore + getRequest("/api/title").size(); }))
        << server->bytesRead() - readBefore;
    stuck.clear();
    EXPECT_EQ(title.get(), titleAnswer);
    EXPECT_TRUE(pollFor([&] { return server->bufferedAnswerBytes() == 0; })) << server->bufferedAnswerBytes();
}

// Uploads that never finish hold room only for what they sent, in one
// bounded budget: the body that finds no room for its next bytes is closed,
// small writes are answered at once whatever the uploads hold, and the room
// comes back.
TEST_F(WebFramingTest, UnfinishedUploadsHoldBoundedRoomAndSmallWritesAreAnsweredAtOnce)
{
    WebServer::Options options;
    options.requestBodyMemory = 8 * 1024 * 1024;
    startServer(options);
    const QByteArray image(2 * 1024 * 1024, 'i');
    // Each sends its header and half of a 2 MiB body, then nothing more.
    const QByteArray unfinished = postRequest("/api/floorplan", image, "image/png").chopped(image.size() / 2);
    const qint64 eachHolds = image.size() / 2 - options.smallBodyBytes;
    std::vector<std::unique_ptr<RawClient>> uploads;
    qint64 most = 0;
    int closed = 0;
    for (int i = 0; i < 12; ++i) {
        // One after the other, from four addresses, none over its share of the room.
        if (!startUnfinishedUpload(uploads, 0x7f000002 + quint32(i % 4), unfinished, &most).isEmpty())
            ++closed;
    }
    // Eight half bodies fit, from four addresses; the room runs out in each
    // later one, none of them slower than those it would replace.
    EXPECT_EQ(closed, 4);
    EXPECT_TRUE(pollFor([&] { return server->bufferedRequestBytes() == 8 * eachHolds; }))
        << server->bufferedRequestBytes();
    EXPECT_LE(most, options.requestBodyMemory);

    // Small writes need none of that room.
    EXPECT_EQ(exchange(port(), postRequest("/api/title", R"({"title":"Loft"})")),
              expectedResponse("200 OK", "application/json", R"({"title":"Loft"})"));
    const QByteArray positions = R"({"Attic":{"x":0.5,"y":0.25}})";
    EXPECT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan/positions", positions))), "{\"ok\":true}");
    EXPECT_EQ(get("/api/title"), expectedResponse("200 OK", "application/json", R"({"title":"Loft"})"));

    uploads.clear();
    EXPECT_TRUE(pollFor([&] { return server->bufferedRequestBytes() == 0; }))
        << server->bufferedRequestBytes();
    EXPECT_EQ(bodyOf(exchange(port(), postRequest("/api/floorplan", image, "image/png"))), "{\"ok\":true}");
}

// Hostile uploads beyond the connection cap, each announcing the largest
// floor plan and sending a byte now and then: title and pin writes are
// still answered at once, every time.
TEST_F(WebFramingTest, StalledUploadsBeyondTheCapCannotHoldTheDashboardsWrites)
{
    WebServer::Options options;
    options.maxConnections = 16;
    startServer(options);
    const QByteArray head = "POST /api/floorplan HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
                            "Content-Length: 33554432\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> uploads;
    for (int i = 0; i < 24; ++i) {
        uploads.push_back(std::make_unique<RawClient>(port()));
        uploads.back()->send(head + QByteArray(i % 2 ? 512 * 1024 : 1, 'p'));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto &upload : uploads)
            upload->send("p");
        serverClock.advance(1s);
        const QByteArray title = "{\"title\":\"Round " + QByteArray::number(round) + "\"}";
        EXPECT_EQ(exchange(port(), postRequest("/api/title", title)),
                  expectedResponse("200 OK", "application/json", title))
            << "round " << round;
        EXPECT_EQ(bodyOf(exchange(port(),
                                  postRequest("/api/floorplan/positions",
                                              R"({"r":{"x":0,"y":)" + QByteArray::number(round) + "}}"))),
                  "{\"ok\":true}")
            << "round " << round;
    }
    EXPECT_LE(server->openConnections(), options.maxConnections);
}

// Uploads that keep the minimum rate but never end cannot starve the
// owner's: when the room runs out, the slowest holders give way, and every
// upload refused is told so with an answer.
TEST_F(WebFramingTest, RateAbidingUploadsGiveWayToAFasterOne)
{
    WebServer::Options options;
    options.requestBodyMemory = 8 * 1024 * 1024;
    startServer(options);
    const QByteArray head = "POST /api/floorplan HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\n"
                            "Content-Length: 33554432\r\n\r\n";
    // Forty announce the largest image, each from an address of its own, and
    // send 20 KiB a second (above the minimum rate) until the room is full.
    struct Hostile
    {
        std::unique_ptr<RawClient> client;
        QByteArray answer;
    };
    std::vector<Hostile> hostile;
    for (quint32 i = 0; i < 40; ++i) {
        hostile.push_back({std::make_unique<RawClient>(port(), 0, 0x7f000002 + i), {}});
        ASSERT_TRUE(hostile.back().client->send(head));
    }
    const QByteArray second(20 * 1024, 'h');
    qint64 expected = server->bytesRead();
    for (int round = 0; round < 16; ++round) {
        for (Hostile &h : hostile) {
            if (h.answer.isEmpty() && h.client->readable(0ms))
                h.answer = h.client->readAnswer();
            if (h.answer.isEmpty() && h.client->send(second))
                expected += second.size();
        }
        ASSERT_TRUE(pollFor([&] { return server->bytesRead() >= expected; }))
            << "round " << round << ": " << expected - server->bytesRead() << " bytes unread";
        serverClock.advance(1s);
    }
    EXPECT_GT(server->bufferedRequestBytes(), options.requestBodyMemory - 1024 * 1024);
    EXPECT_LE(server->bufferedRequestBytes(), options.requestBodyMemory);

    QByteArray image(2 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char(i * 13);
    EXPECT_EQ(exchange(port(), postRequest("/api/floorplan", image, "image/png")),
              expectedResponse("200 OK", "application/json", R"({"ok":true})"));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/png", image));

    // Each one refused was answered, never reset.
    int refused = 0;
    for (Hostile &h : hostile) {
        if (h.answer.isEmpty() && h.client->readable(0ms))
            h.answer = h.client->readAnswer();
        if (h.answer.isEmpty())
            continue;
        ++refused;
        EXPECT_TRUE(
            h.answer.startsWith("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"))
            << h.answer.toStdString();
        EXPECT_TRUE(bodyOf(h.answer).startsWith("{\"error\":\"")) << h.answer.toStdString();
    }
    EXPECT_GE(refused, 8); // at least the owner's 2 MiB
    hostile.clear();
    EXPECT_TRUE(pollFor([&] { return server->bufferedRequestBytes() == 0; }))
        << server->bufferedRequestBytes();
}

// Many uploads from one address take at most its share of the room; the
// rest are refused with an answer, and another address still uploads.
TEST_F(WebFramingTest, OneAddressHoldsAtMostItsShareOfTheRoom)
{
    WebServer::Options options;
    options.requestBodyMemory = 8 * 1024 * 1024;
    startServer(options);
    const QByteArray image(2 * 1024 * 1024, 'i');
    const QByteArray half = postRequest("/api/floorplan", image, "image/png").chopped(image.size() / 2);
    std::vector<std::unique_ptr<RawClient>> uploads;
    int refused = 0;
    for (int i = 0; i < 8; ++i)
        refused += !startUnfinishedUpload(uploads, 0x7f000009, half).isEmpty();
    EXPECT_LE(server->bufferedRequestBytes(), options.requestBodyMemory / 2);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(exchange(port(), postRequest("/api/floorplan", image, "image/png")),
              expectedResponse("200 OK", "application/json", R"({"ok":true})"));
}

// A body must keep arriving at the minimum rate: one that falls below it is
// closed and its room given back; one that keeps it is served, however long
// it takes.
TEST_F(WebFramingTest, ABodyBelowTheMinimumRateIsClosedAndItsRoomReturns)
{
    WebServer::Options options;
    options.ioThreads = 1; // one sweep looks at both uploads at one time
    startServer(options);
    const qint64 perWindow = options.minBodyRate * 10; // the due of one 10 s window
    QByteArray image(64 * 1024 + 5 * perWindow, '\0');
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char(i * 31);
    const QByteArray request = postRequest("/api/floorplan", image, "image/png");
    const qsizetype headSize = request.size() - image.size();
    RawClient stalled(port());
    RawClient steady(port());
    qint64 read = 0;
    const auto sendAndWait = [&](RawClient &client, const QByteArray &bytes) {
        ASSERT_TRUE(client.send(bytes));
        read += bytes.size();
        ASSERT_TRUE(pollFor([&] { return server->bytesRead() == read; })) << server->bytesRead() - read;
    };
    // Both send a megabyte's worth at once; then only one keeps going.
    const qsizetype start = headSize + 64 * 1024 + perWindow;
    sendAndWait(stalled, request.first(start));
    sendAndWait(steady, request.first(start));
    EXPECT_EQ(server->bufferedRequestBytes(), 2 * perWindow);
    qsizetype sent = start;
    serverClock.advance(9s);
    sendAndWait(steady, request.mid(sent, perWindow));
    sent += perWindow;
    serverClock.advance(1s); // a whole window without its due for the stalled one only
    EXPECT_EQ(stalled.readToEnd(), QByteArray());
    EXPECT_TRUE(stalled.closed());
    EXPECT_TRUE(pollFor([&] { return server->bufferedRequestBytes() == 2 * perWindow; }))
        << server->bufferedRequestBytes();
    // The steady one goes on past the idle limit.
    while (sent < request.size()) {
        serverClock.advance(9s);
        const QByteArray piece = request.mid(sent, perWindow);
        ASSERT_TRUE(steady.send(piece));
        sent += piece.size();
        if (sent < request.size()) {
            read += piece.size();
            ASSERT_TRUE(pollFor([&] { return server->bytesRead() == read; })) << server->bytesRead() - read;
        }
    }
    EXPECT_EQ(steady.readToEnd(), expectedResponse("200 OK", "application/json", "{\"ok\":true}"));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/png", image));
    EXPECT_TRUE(pollFor([&] { return server->bufferedRequestBytes() == 0; }))
        << server->bufferedRequestBytes();
}

// Writes that a browser marks as sent by a page of another site are refused
// before their body is read; reads, the page itself and clients that send
// no such marks are served.
TEST_F(WebFramingTest, CrossSiteWritesAreRefused)
{
    startServer();
    const QByteArray floorPlanBefore = get("/api/floorplan");
    const QByteArray positionsBefore = get("/api/floorplan/positions");
    const QByteArray own = "127.0.0.1:" + QByteArray::number(port());
    const QByteArray forbidden = expectedResponse("403 Forbidden", "text/plain", "Forbidden");
    const QByteArray stored = expectedResponse("200 OK", "application/json", R"({"title":"Ours"})");
    const QByteArray titleBody = R"({"title":"Ours"})";
    struct Case
    {
        QByteArray host;
        QByteArray marks; // header lines a browser adds
        bool refused;
    };
    const Case cases[] = {
        {own, "", false},
        {own, "Origin: http://" + own + "\r\n", false},
        {own, "Origin: HTTP://" + own + "\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"localhost:" + QByteArray::number(port()),
         "Origin: http://LocalHost:" + QByteArray::number(port()) + "\r\n", false},
        {"127.0.0.1", "Origin: http://127.0.0.1:80\r\n", false},
        {"[::1]:8080", "Origin: http://[::1]:8080\r\n", false},
        {own, "Sec-Fetch-Site: none\r\n", false},
        {own, "Sec-Fetch-Site: same-origin\r\n", false},
        {own, "Origin: http://evil.example\r\n", true},
        {own, "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", true},
        {own, "Origin: null\r\n", true},
        {own, "Origin: https://" + own + "\r\n", true},
        {own, "Origin: http://127.0.0.1:" + QByteArray::number(port() + 1) + "\r\n", true},
        {own, "Origin: http://127.0.0.1\r\n", true},
        {"", "Origin: http://" + own + "\r\n", true}, // nothing to compare with
        {own, "Sec-Fetch-Site: cross-site\r\n", true},
        {own, "Origin: http://" + own + "\r\nSec-Fetch-Site: cross-site\r\n", true},
    };
    for (const Case &c : cases) {
        preferences.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Before"));
        QByteArray request = "POST /api/title HTTP/1.1\r\n";
        if (!c.host.isEmpty())
            request += "Host: " + c.host + "\r\n";
        request += c.marks + "Content-Type: text/plain\r\nContent-Length: "
            + QByteArray::number(titleBody.size()) + "\r\n\r\n" + titleBody;
        EXPECT_EQ(exchange(port(), request), c.refused ? forbidden : stored)
            << c.host.toStdString() << " " << c.marks.toStdString();
        EXPECT_EQ(preferences.stringValue(QStringLiteral("dashboardTitle")),
                  c.refused ? QStringLiteral("Before") : QStringLiteral("Ours"));
    }

    // Every writing route is guarded; the refusal comes before the body.
    const QByteArray foreign = "Host: " + own + "\r\nOrigin: http://evil.example\r\n";
    RawClient upload(port());
    ASSERT_TRUE(
        upload.send("POST /api/floorplan HTTP/1.1\r\n" + foreign + "Content-Length: 20000000\r\n\r\nGIF89a"));
    EXPECT_EQ(upload.readToEnd(), forbidden);
    EXPECT_EQ(
        exchange(port(),
                 "POST /api/floorplan/positions HTTP/1.1\r\n" + foreign + "Content-Length: 2\r\n\r\n{}"),
        forbidden);
    EXPECT_EQ(exchange(port(), "DELETE /api/title HTTP/1.1\r\n" + foreign + "\r\n"), forbidden);
    EXPECT_EQ(get("/api/floorplan"), floorPlanBefore);
    EXPECT_EQ(get("/api/floorplan/positions"), positionsBefore);

    // Reads from anywhere are answered, for any origin.
    EXPECT_EQ(
        exchange(port(), "GET /api/title HTTP/1.1\r\n" + foreign + "Sec-Fetch-Site: cross-site\r\n\r\n"),
        expectedResponse("200 OK", "application/json", R"({"title":"Before"})"));
    EXPECT_EQ(exchange(port(), "OPTIONS /api/title HTTP/1.1\r\n" + foreign + "\r\n"),
              expectedResponse("204 No Content", "text/plain", ""));
}

// A page of another site, or one whose own DNS name was pointed at this
// machine (rebinding), reads and writes nothing: no answer lets another
// origin read it, and a Host that public DNS could hand out is refused
// whatever the Origin says.
TEST_F(WebFramingTest, OnlyLocalNamesAreServedAndNoOtherSiteMayRead)
{
    startServer();
    const QByteArray machine = QSysInfo::machineHostName().toUtf8();
    preferences.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Before"));
    const QByteArray ours = expectedResponse("200 OK", "application/json", R"({"title":"Ours"})");
    const QByteArray misdirected =
        expectedResponse("421 Misdirected Request", "text/plain", "Misdirected Request");
    struct Case
    {
        QByteArray host;
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:" + QByteArray::number(port()), true},
        {"192.168.1.20:80", true},
        {"[::1]", true},
        {"[fe80::1]:8080", true},
        {"localhost", true},
        {"LOCALHOST:80", true},
        {machine, true},
        {machine.toUpper() + ":80", true},
        {"hub", true},
        {"hub.local", true},
        {"hub.local.", true},
        {"den.lan:8080", true},
        {"pi.home", true},
        {"box.internal", true},
        {"hub.home.arpa", true},
        {"evil.example", false},
        {"evil.example:80", false},
        {"127.0.0.1.nip.io", false},
        {"hub.local.evil.example", false},
        {machine + ".evil.example", false},
        {"evil-local", true}, // one label: never a public name
        {"x.evil-local", false},
        {"arpa.home.example", false},
        {"1.2.3.4.5", false},
        {"0x7f.1", false},
        {"[::1", false},
        {"[evil.example]", false},
        {"evil.example:80:80", false},
        {"hub.local/x", false},
        {".local", false},
    };
    for (const Case &c : cases) {
        // Whatever its origin claims, a misdirected write changes nothing.
        const QByteArray write = "POST /api/title HTTP/1.1\r\nHost: " + c.host + "\r\nOrigin: http://"
            + c.host + "\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n{\"title\":\"Ours\"}";
        const QByteArray wrote = exchange(port(), write);
        if (c.served) {
            // Its own page's write.
            EXPECT_EQ(wrote, ours) << c.host.toStdString();
            EXPECT_EQ(exchange(port(), "GET /api/title HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"), ours)
                << c.host.toStdString();
        } else {
            EXPECT_EQ(exchange(port(), "GET /api/title HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"),
                      misdirected)
                << c.host.toStdString();
            EXPECT_EQ(wrote, misdirected) << c.host.toStdString();
            EXPECT_EQ(preferences.stringValue(QStringLiteral("dashboardTitle")), QStringLiteral("Before"))
                << c.host.toStdString();
        }
        preferences.setValue(QStringLiteral("dashboardTitle"), QStringLiteral("Before"));
    }

    // A page of another site may ask, but its browser is never allowed to read
    // the answer; nor is a preflight for a write granted.
    for (const QByteArray &request :
         {QByteArray(
              "GET /api/data?range=day HTTP/1.1\r\nHost: 192.168.1.20\r\nOrigin: http://evil.example\r\n"
              "Sec-Fetch-Site: cross-site\r\n\r\n"),
          QByteArray("GET /api/title HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          QByteArray("OPTIONS /api/title HTTP/1.1\r\nHost: 192.168.1.20\r\nOrigin: http://evil.example\r\n"
                     "Access-Control-Request-Method: POST\r\n\r\n")}) {
        const QByteArray answer = exchange(port(), request);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 2")) << answer.toStdString();
        EXPECT_FALSE(answer.toLower().contains("access-control-allow")) << answer.toStdString();
    }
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
    // Once every answer has begun, none holds memory (each request's room
    // is given back as its answer starts).
    for (auto &client : stuck)
        ASSERT_TRUE(client->readable());
    ASSERT_TRUE(slow.readable());
    EXPECT_TRUE(pollFor([&] { return server->bufferedAnswerBytes() == 0; })) << server->bufferedAnswerBytes();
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
        const QByteArray out =
            listener.listen(QHostAddress::LocalHost, 80, &error) ? QByteArray("bound") : error.toUtf8();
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
