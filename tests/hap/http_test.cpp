/*
 * Tests the accessory server's HTTP request parser and its characteristic read and write handlers.
 * Bytes go into the parser with append and come out through next, which returns one request per
 * call. It returns NeedMore until a whole request is buffered, and an Error that stays in place
 * once reached; takeUnparsed hands back the bytes past a request. The CharacteristicRequests
 * fixture builds a device from a lamp and a television over a temporary storage file and an
 * in-memory credential store. It then drives read with query strings and write with JSON bodies,
 * checking status codes, reply bodies and the values left on the characteristics.
 */
#include "hap/HapCharacteristicRequests.h"
#include "hap/HapDevice.h"
#include "hap/HapHttpParser.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/MemoryCredentialStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using K = HapCharacteristicKind;

TEST(HttpParser, SplitAndPipelinedRequests)
{
    HapHttpParser parser;
    // The PUT's body is exactly the five bytes its Content-Length declares, so the GET begins on
    // the very next byte with nothing in between.
    const QByteArray two = "PUT /characteristics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                           "GET /characteristics?id=1.2,3.4&meta=1 HTTP/1.1\r\n\r\n";
    HapHttpRequest r;
    // Byte by byte: nothing until the first request is complete.
    int requests = 0;
    // Feeding one byte at a time makes every header line and the body arrive split at each
    // possible point, so any premature Request result would show up as an extra count.
    for (char c : two) {
        parser.append(QByteArray(1, c));
        // A loop rather than a single call, so the count stays right even if one appended byte
        // completes more than one request.
        while (parser.next(&r) == HapHttpParser::Result::Request) {
            ++requests;
            if (requests == 1) {
                EXPECT_EQ(r.method, "PUT");
                EXPECT_EQ(r.path, "/characteristics");
                EXPECT_EQ(r.body, "hello");
                // Host and Content-Length are both kept, in the order they arrived, so index 1 is
                // Content-Length.
                ASSERT_EQ(r.headers.size(), 2);
                EXPECT_EQ(r.headers[1].first, "Content-Length");
            } else {
                EXPECT_EQ(r.method, "GET");
                // The query is everything after the '?', kept apart from the path.
                EXPECT_EQ(r.query, "id=1.2,3.4&meta=1");
                EXPECT_TRUE(r.body.isEmpty());
            }
        }
    }
    EXPECT_EQ(requests, 2);
    // The last byte completes the GET, leaving no partial request in progress.
    EXPECT_FALSE(parser.inRequest());

    // All at once: one request per call, the rest kept.
    HapHttpParser whole;
    whole.append(two);
    ASSERT_EQ(whole.next(&r), HapHttpParser::Result::Request);
    EXPECT_EQ(r.body, "hello");
    // Still in a request because the whole GET sits buffered behind the PUT that was just
    // returned.
    EXPECT_TRUE(whole.inRequest());
    ASSERT_EQ(whole.next(&r), HapHttpParser::Result::Request);
    EXPECT_EQ(r.method, "GET");
    // Both requests have been taken, so the parser waits for more bytes.
    EXPECT_EQ(whole.next(&r), HapHttpParser::Result::NeedMore);
}

TEST(HttpParser, KeepAliveFollowsTheVersionAndConnectionHeader)
{
    struct Case
    {
        QByteArray request;
        bool keepAlive;
    };
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it by default. A Connection
    // header overrides either default, and both its name and its value are matched without regard
    // to case.
    for (const Case &c :
         {Case{"GET / HTTP/1.1\r\n\r\n", true}, Case{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
          Case{"GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n", false}, Case{"GET / HTTP/1.0\r\n\r\n", false},
          Case{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}}) {
        HapHttpParser parser;
        parser.append(c.request);
        HapHttpRequest r;
        ASSERT_EQ(parser.next(&r), HapHttpParser::Result::Request) << c.request.toStdString();
        EXPECT_EQ(r.keepAlive, c.keepAlive) << c.request.toStdString();
    }
}

TEST(HttpParser, UnparsedBytesAfterARequestAreHandedBack)
{
    HapHttpParser parser;
    // Content-Length is 2, so the body is "ab", and "XYZ" stays behind as bytes the parser has not
    // consumed.
    parser.append("POST /pair-verify HTTP/1.1\r\nContent-Length: 2\r\n\r\nabXYZ");
    HapHttpRequest r;
    ASSERT_EQ(parser.next(&r), HapHttpParser::Result::Request);
    EXPECT_EQ(r.body, "ab");
    // The leftover bytes come back exactly as sent, so a caller can treat them as data of another
    // kind rather than as the start of another request.
    EXPECT_EQ(parser.takeUnparsed(), "XYZ");
}

struct BadRequest
{
    const char *name;
    QByteArray bytes;
};

class HttpParserRefuses : public ::testing::TestWithParam<BadRequest>
{};

TEST_P(HttpParserRefuses, WithAnError)
{
    HapHttpParser parser;
    parser.append(GetParam().bytes);
    HapHttpRequest r;
    QString error;
    // An error must come with a message, not just the result code.
    EXPECT_EQ(parser.next(&r, &error), HapHttpParser::Result::Error);
    EXPECT_FALSE(error.isEmpty());
    // Stays failed.
    parser.append("GET / HTTP/1.1\r\n\r\n");
    // Once failed, the parser refuses even a well-formed request, so a caller has to replace it
    // rather than feed it more.
    EXPECT_EQ(parser.next(&r), HapHttpParser::Result::Error);
}

// Most rows never finish a request: the long URL has no line end, the many headers have no blank
// line, the large body is only declared, and the chunk size is hex 10000 (65536). The error must
// therefore come from a size check while the parser is still reading, not from a completed parse.
// The test name of each row is its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpParserRefuses,
    ::testing::Values(BadRequest{"garbage", "\x01\x02\x03 nonsense\r\n\r\n"},
                      BadRequest{"longHeader", "GET / HTTP/1.1\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n"},
                      BadRequest{"longUrl", "GET /" + QByteArray(9000, 'a')},
                      BadRequest{"manyHeaders", "GET / HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(2000)},
                      BadRequest{"bigBody", "PUT / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"},
                      BadRequest{"bigChunks",
                                 "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n"
                                     + QByteArray(65600, 'x')}),
    [](const auto &info) { return std::string(info.param.name); });

class CharacteristicRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A lamp with hue and saturation.
        lamp = HapAccessory::lightbulb({"LED Strip", "LED-001", "unknown", "unknown", "1"}, {},
                                       HapLightbulbColour::HueSaturation, true);
        // A television with a single input.
        tv = HapAccessory::television({"TV", "T1", "unknown", "unknown", "1"}, {{"Home Screen", 1}}, {});
        // The lamp is the first accessory given, and the read test expects it at aid 2.
        device = HapDevice::create({"Kestrune", "BT-001", "unknown", "unknown", "1"}, "101-01-101",
                                   HapFileStorage(dir.filePath("hap.json")), {lamp, tv}, nullptr,
                                   {&credentials, {}});
        ASSERT_TRUE(device);
    }
    // Builds the "aid.iid" form used both in read queries and, split again, in write bodies.
    QString id(const std::shared_ptr<HapAccessory> &a, HapServiceKind s, K k) const
    {
        return QStringLiteral("%1.%2").arg(a->aid()).arg(a->service(s)->characteristic(k)->iid());
    }
    // Invalid JSON or a missing key yields an empty array, so the status lists compared below
    // would simply come out empty.
    static QJsonArray items(const QByteArray &body)
    {
        return QJsonDocument::fromJson(body).object()["characteristics"].toArray();
    }

    // Members are destroyed in reverse order, so the device goes before the credential store and
    // before the temporary directory holding its file.
    QTemporaryDir dir;
    MemoryCredentialStore credentials;
    CapturedDiagnostics diagnostics;
    std::shared_ptr<HapAccessory> lamp, tv;
    std::unique_ptr<HapDevice> device;
};

TEST_F(CharacteristicRequests, ReadAnswers200OrEvery207Status)
{
    const QString on = id(lamp, HapServiceKind::Lightbulb, K::On);
    const QString key = id(tv, HapServiceKind::Television, K::RemoteKey);
    // The callback answers the ev flag for an aid/iid pair; this one reports no subscriptions.
    auto never = [](int, int) { return false; };

    // A single good id yields 200 and an item with only aid, iid and value, with no status field.
    auto ok = HapCharacteristicRequests::read(*device, ("id=" + on).toUtf8(), never);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(items(ok.body)[0].toObject(),
              (QJsonObject{{"aid", 2}, {"iid", on.section('.', 1).toInt()}, {"value", false}}));

    // One failing id turns the reply into 207, and then every item carries a status, 0 for those
    // that succeeded. An unknown accessory (9.9) and an unknown iid on the lamp (2.999) get the
    // same code, while the TV's RemoteKey gets a code of its own.
    auto mixed =
        HapCharacteristicRequests::read(*device, ("id=" + on + "," + key + ",9.9,2.999").toUtf8(), never);
    EXPECT_EQ(mixed.status, 207);
    QList<int> statuses;
    for (const auto &i : items(mixed.body))
        statuses << i.toObject()["status"].toInt();
    EXPECT_EQ(statuses, (QList<int>{0, -70405, -70409, -70409}));

    // Each of meta, perms, type and ev adds its field; the callback returning true makes ev true.
    auto all = HapCharacteristicRequests::read(*device, ("id=" + on + "&meta=1&perms=1&type=1&ev=1").toUtf8(),
                                               [](int, int) { return true; });
    const QJsonObject item = items(all.body)[0].toObject();
    EXPECT_EQ(item["format"].toString(), "bool");
    EXPECT_EQ(item["type"].toString(), "25");
    EXPECT_EQ(item["perms"].toArray(), (QJsonArray{"pr", "pw", "ev"}));
    EXPECT_TRUE(item["ev"].toBool());

    // A malformed query fails the whole request with 400: empty, no ids, a missing iid,
    // non-numbers, three parts, aid 0, or no id parameter.
    for (const char *bad : {"", "id=", "id=1", "id=a.b", "id=1.2.3", "id=0.1", "meta=1"})
        EXPECT_EQ(HapCharacteristicRequests::read(*device, bad, never).status, 400) << bad;
}

TEST_F(CharacteristicRequests, WriteStoresClipsAndReportsEachStatus)
{
    const QString brightness = id(lamp, HapServiceKind::Lightbulb, K::Brightness);
    const QString name = id(lamp, HapServiceKind::AccessoryInformation, K::Name);
    const QString active = id(tv, HapServiceKind::Television, K::Active);
    // Splits "aid.iid" into the two numbers and adds the extra keys to the item.
    auto body = [](const QString &cid, const QJsonObject &extra) {
        QJsonObject o{{"aid", cid.section('.', 0, 0).toInt()}, {"iid", cid.section('.', 1).toInt()}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    };
    auto put = [&](const QJsonArray &list) {
        return HapCharacteristicRequests::write(
            *device, QJsonDocument(QJsonObject{{"characteristics", list}}).toJson());
    };

    // Brightness -20 is clipped to 0, and the TV's Active write also asks for events. Everything
    // succeeds, so the reply is 204 with no body, both writes are listed, and the ev request
    // appears among the subscriptions.
    auto ok = put({body(brightness, {{"value", -20}}), body(active, {{"value", 1}, {"ev", true}})});
    EXPECT_EQ(ok.response.status, 204);
    EXPECT_TRUE(ok.response.body.isEmpty());
    ASSERT_EQ(ok.written.size(), 2);
    // The listed value is the clipped whole number, the same value left on the characteristic.
    EXPECT_EQ(ok.written[0].value, QVariant(qint64(0)));
    EXPECT_TRUE(ok.written[0].changed);
    EXPECT_EQ(ok.written[0].accessory, lamp);
    EXPECT_EQ(lamp->service(HapServiceKind::Lightbulb)->characteristic(K::Brightness)->value(),
              QVariant(qint64(0)));
    ASSERT_EQ(ok.subscriptions.size(), 1);
    EXPECT_TRUE(ok.subscriptions[0].on);

    auto again = put({body(brightness, {{"value", 0}})});
    ASSERT_EQ(again.written.size(), 1);
    // Writing the value already held is still reported, only with changed false.
    EXPECT_FALSE(again.written[0].changed); // the handler still hears it

    // Only the first item succeeds and is listed as written. The name is refused as a write, the
    // text "ten" is refused as a value, events on the name are refused, and 9.9 is unknown.
    auto mixed =
        put({body(brightness, {{"value", 10}}), body(name, {{"value", "x"}}),
             body(brightness, {{"value", "ten"}}), body(name, {{"ev", true}}), body("9.9", {{"value", 1}})});
    EXPECT_EQ(mixed.response.status, 207);
    QList<int> statuses;
    for (const auto &i : items(mixed.response.body))
        statuses << i.toObject()["status"].toInt();
    EXPECT_EQ(statuses, (QList<int>{0, -70404, -70410, -70406, -70409}));
    EXPECT_EQ(mixed.written.size(), 1);

    // A Boolean is no number: refused for whole-number and float
    // characteristics, taken (as are 0 and 1) by a Boolean one.
    const QString on = id(lamp, HapServiceKind::Lightbulb, K::On);
    const QString hue = id(lamp, HapServiceKind::Lightbulb, K::Hue);
    // Only the two writes to On are listed. Brightness keeps the 10 from the mixed write because
    // the Boolean was refused.
    auto typed = put({body(brightness, {{"value", true}}), body(active, {{"value", false}}),
                      body(hue, {{"value", true}}), body(on, {{"value", true}}), body(on, {{"value", 0}})});
    QList<int> typedStatuses;
    for (const auto &i : items(typed.response.body))
        typedStatuses << i.toObject()["status"].toInt();
    EXPECT_EQ(typedStatuses, (QList<int>{-70410, -70410, -70410, 0, 0}));
    ASSERT_EQ(typed.written.size(), 2);
    EXPECT_EQ(lamp->service(HapServiceKind::Lightbulb)->characteristic(K::Brightness)->value(),
              QVariant(qint64(10)));

    // Invalid JSON, an array instead of an object, an empty list, or an item without an iid each
    // fail the whole write with 400.
    for (const QByteArray &bad : {QByteArray("{"), QByteArray("[]"), QByteArray("{\"characteristics\":[]}"),
                                  QByteArray("{\"characteristics\":[{\"aid\":1}]}")})
        EXPECT_EQ(HapCharacteristicRequests::write(*device, bad).response.status, 400) << bad.toStdString();
}

} // namespace
