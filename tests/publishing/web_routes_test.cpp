// The dashboard's JSON interface: the routes over a real server, database and
// live list, and the tables of its text helpers.

#include "web_test_support.h"

#include "platform/Paths.h"
#include "publishing/DashboardPage.h"
#include "publishing/DashboardRoutes.h"
#include "publishing/JsonText.h"
#include "publishing/RouteParsing.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using R = SensorDatabase::TimeRange;

// Wraps a JSON body in the complete expected 200 response, head included, so table rows can
// compare whole responses byte for byte and not just bodies.
QByteArray ok(const QByteArray &json)
{
    return expectedResponse("200 OK", "application/json", json);
}

// ---- text helpers ----------------------------------------------------------

TEST(JsonTextTest, QuotedEscapesEveryControlCharacter)
{
    // Each row pairs an input text with the exact bytes quoted must produce.
    struct Case
    {
        QString text;
        QByteArray json;
    };
    const Case cases[] = {
        {QStringLiteral("Kitchen"), R"("Kitchen")"},
        {QStringLiteral("say \"hi\""), R"("say \"hi\"")"},
        {QStringLiteral("back\\slash"), R"("back\\slash")"},
        {QStringLiteral("\\\""), R"("\\\"")"},
        {QStringLiteral("line\nbreak"), R"("line\nbreak")"},
        {QStringLiteral("\r\t\b\f"), R"("\r\t\b\f")"},
        {QString(QChar(0x01)) + QChar(0x1f) + QChar(0x00), R"("\u0001\u001f\u0000")"},
        {QStringLiteral("Salle à manger ☀"), "\"Salle \xc3\xa0 manger \xe2\x98\x80\""},
        {QStringLiteral("a/b\x7f"), "\"a/b\x7f\""},
        {QString(), R"("")"},
    };
    // Each row is checked twice: first the exact bytes, then a round trip through Qt's own parser.
    for (const Case &c : cases) {
        const QByteArray json = JsonText::quoted(c.text);
        EXPECT_EQ(json, c.json) << c.text.toStdString();
        // Whatever the name, the answer parses back to the same text.
        const QJsonDocument parsed = QJsonDocument::fromJson("[" + json + "]");
        ASSERT_TRUE(parsed.isArray()) << json.toStdString();
        EXPECT_EQ(parsed.array().at(0).toString(), c.text);
    }
}

TEST(JsonTextTest, OneDecimalIgnoresTheLocale)
{
    // Calling setlocale with a null locale only queries the current one. The name is copied into a
    // std::string because the next setlocale call may overwrite the returned buffer.
    const char *previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // A German numeric locale writes a decimal comma, so a locale-aware formatter would print
    // "71,2". If the locale is not installed the call fails and the rows run under the saved
    // locale instead.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may be missing; the table holds either way
    struct Case
    {
        double value;
        QByteArray text;
    };
    // Rows expect 71.25 to become "71.2", the sign of -0.04 to survive as "-0.0", whole numbers to
    // keep one decimal, and every NaN or infinity to become the JSON literal null, since JSON has
    // no spelling for them.
    const Case cases[] = {
        {71.25, "71.2"},
        {71.35, "71.3"},
        {71.26, "71.3"},
        {-0.04, "-0.0"},
        {0, "0.0"},
        {100, "100.0"},
        {-12.349, "-12.3"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(JsonText::oneDecimal(c.value), c.text) << c.value;
    // Restores the saved locale so later tests in the same process do not inherit the German one.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(JsonTextTest, StringMemberTable)
{
    struct Case
    {
        QString body;
        std::optional<QString> title;
    };
    const Case cases[] = {
        {R"({"title":"Home"})", QStringLiteral("Home")},
        {"{ \"title\" \t:\n \"Home\" }", QStringLiteral("Home")},
        {R"({"title":"say \"hi\""})", QStringLiteral("say \"hi\"")},
        {R"({"title":"a\\b"})", QStringLiteral("a\\b")},
        {R"({"title":"a\/b"})", QStringLiteral("a/b")},
        {R"({"title":"two\nlines\ttab"})", QStringLiteral("two\nlines\ttab")},
        {R"({"title":"caf\u00e9 \ud83d\ude00"})", QStringLiteral("café 😀")},
        {R"({"title":"\ud83d alone"})", QStringLiteral("\uFFFD alone")},
        {R"({"title":"keep \q and \u12"})", QStringLiteral("keep \\q and \\u12")},
        {R"({"title":""})", QString()},
        {R"({"subtitle":"x","title":"y"})", QStringLiteral("y")},
        {R"({"x":"\"title\":\"inner\"","title":"outer"})", QStringLiteral("outer")},
        {R"({"title":"first","title":"second"})", QStringLiteral("first")},
        {R"({"title":5,"title":"later"})", QStringLiteral("later")},
        {R"({"title":5})", std::nullopt},
        {R"({"name":"title"})", std::nullopt},
        {R"({"Title":"Home"})", std::nullopt},
        {R"({"title":"unterminated)", std::nullopt},
        {R"({"title":"ends in \)", std::nullopt},
        {QString(), std::nullopt},
    };
    // An empty value compares equal to QString() here because Qt treats null and empty strings as
    // equal.
    for (const Case &c : cases) {
        EXPECT_EQ(JsonText::stringMember(QStringLiteral("title"), c.body), c.title) << c.body.toStdString();
    }
}

// Passes only if each call returns on multi-megabyte input without exhausting the stack or taking
// unbounded time.
TEST(JsonTextTest, StringMemberOnHugeHostileInput)
{
    // Long runs that a backtracking expression would recurse through.
    const QString unterminated = QStringLiteral("{\"title\":\"") + QString(4 * 1024 * 1024, u'a');
    // Four million 'a' characters with no closing quote: no member is found.
    EXPECT_FALSE(JsonText::stringMember(QStringLiteral("title"), unterminated));
    QString escapes = QStringLiteral("{\"title\":\"");
    for (int i = 0; i < 1024 * 1024; ++i)
        escapes += QStringLiteral("\\\"");
    // Each of the 1 Mi escaped-quote pairs decodes to one character, so the value is exactly
    // 1,048,576 characters long.
    EXPECT_EQ(JsonText::stringMember(QStringLiteral("title"), escapes + u'"')->size(), 1024 * 1024);
    QString manyKeys;
    for (int i = 0; i < 200000; ++i)
        manyKeys += QStringLiteral("\"title\" ");
    // 200000 bare "title" tokens with no colon or value anywhere, so no member exists.
    EXPECT_FALSE(JsonText::stringMember(QStringLiteral("title"), manyKeys));
}

TEST(RouteParsingTest, SplitURITable)
{
    struct Case
    {
        QString target;
        QString path;
        QHash<QString, QString> query;
    };
    // The rows show that the path ends at the first '?', that the query keeps its raw text (no
    // percent decoding, '+' kept), and that empty pairs are skipped. A repeated key keeps its last
    // value. A pair splits at its first '=', and a pair that starts with '=' reads as if that '='
    // were absent. Pairs with no '=', an empty key or an empty value are dropped, and a second '?'
    // stays inside the value.
    const Case cases[] = {
        {"/api/data", "/api/data", {}},
        {"/api/data?", "/api/data", {}},
        {"/api/data?range=day&sensor=A%20B", "/api/data", {{"range", "day"}, {"sensor", "A%20B"}}},
        {"/x?a=1&&a=2", "/x", {{"a", "2"}}},
        {"/x?a=b=c", "/x", {{"a", "b=c"}}},
        {"/x?a==b", "/x", {{"a", "=b"}}},
        {"/x?=a=b", "/x", {{"a", "b"}}},
        {"/x?key&=value&k=", "/x", {}},
        {"/x?a+b=c+d", "/x", {{"a+b", "c+d"}}},
        {"/x?q=1?r=2", "/x", {{"q", "1?r=2"}}},
    };
    for (const Case &c : cases) {
        const RouteParsing::Target target = RouteParsing::splitURI(c.target);
        EXPECT_EQ(target.path, c.path) << c.target.toStdString();
        EXPECT_EQ(target.query, c.query) << c.target.toStdString();
    }
}

TEST(RouteParsingTest, PercentDecodedTable)
{
    struct Case
    {
        QString text;
        std::optional<QString> decoded;
    };
    // The rows expect '+' to stay a plus rather than a space, %25 to give a literal percent, and a
    // truncated escape, a non-hex escape or bytes that are not valid UTF-8 to give nullopt rather
    // than partly decoded text.
    const Case cases[] = {
        {"Living%20Room", QStringLiteral("Living Room")},
        {"a+b", QStringLiteral("a+b")},
        {"caf%C3%A9", QStringLiteral("café")},
        {"100%25", QStringLiteral("100%")},
        {"%", std::nullopt},
        {"%2", std::nullopt},
        {"%zz", std::nullopt},
        {"%FF", std::nullopt}, // not UTF-8
        {"plain", QStringLiteral("plain")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RouteParsing::percentDecoded(c.text), c.decoded) << c.text.toStdString();
}

TEST(RouteParsingTest, RangeWords)
{
    struct Case
    {
        const char *word;
        R range;
    };
    // Matching ignores case and accepts short forms such as "1h" and "1M". Any unknown word falls
    // back to day, including "week", the empty string and a word with a space in it.
    const Case cases[] = {
        {"hour", R::hour},
        {"1h", R::hour},
        {"HOUR", R::hour},
        {"6h", R::sixHours},
        {"6Hours", R::sixHours},
        {"today", R::today},
        {"Yesterday", R::yesterday},
        {"day", R::day},
        {"1d", R::day},
        {"month", R::month},
        {"1M", R::month},
        {"year", R::year},
        {"1y", R::year},
        {"week", R::day},
        {"", R::day},
        {"1 Hour", R::day},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RouteParsing::timeRange(QString::fromUtf8(c.word)), c.range) << c.word;
}

TEST(DashboardRoutesTest, FloorPlanTypeTable)
{
    struct Case
    {
        const char *given;
        const char *stored;
    };
    // Parameters after ';' and surrounding spaces are dropped, and an image/ type with a plain
    // token subtype is kept with its case unchanged ("IMAGE/GIF"). SVG in any case, non-image
    // types, a missing or malformed subtype and characters such as '<' or a space all fall back to
    // image/jpeg.
    const Case cases[] = {
        {"image/png", "image/png"},
        {"image/png; charset=binary", "image/png"},
        {" image/webp ", "image/webp"},
        {"image/x-icon", "image/x-icon"},
        {"IMAGE/GIF", "IMAGE/GIF"},
        {"image/svg+xml", "image/jpeg"},
        {"Image/SVG", "image/jpeg"},
        {"text/html", "image/jpeg"},
        {"image/", "image/jpeg"},
        {"image", "image/jpeg"},
        {"image/pn g", "image/jpeg"},
        {"image/png<script>", "image/jpeg"},
        {"", "image/jpeg"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DashboardRoutes::floorPlanType(QString::fromUtf8(c.given)), QString::fromUtf8(c.stored))
            << c.given;
}

TEST(DashboardRoutesTest, SerializeJSONWritesWholeSecondsAndOneDecimal)
{
    // Builds UTC date-times from millisecond counts so the truncation to seconds can be seen.
    const auto at = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); };
    // The first point lies 999 ms past a whole second and serializes as t = 1700000000, so
    // fractions are truncated rather than rounded. 71.25 prints as 71.2 and the NaN reading as
    // null.
    DashboardRoutes::Series temperature{
        {QStringLiteral("A \"b\""),
         {{at(1700000000999), 71.25}, {at(1700000060000), std::numeric_limits<double>::quiet_NaN()}}}};
    // A sensor with an empty series is still written, as [], and its name is escaped the same way
    // as a key.
    DashboardRoutes::Series humidity{{QStringLiteral("A \"b\""), {}}};
    EXPECT_EQ(
        DashboardRoutes::serializeJSON(temperature, humidity),
        QByteArray(R"({"temperature":{"A \"b\"":[{"t":1700000000,"v":71.2},{"t":1700000060,"v":null}]},)"
                   R"("humidity":{"A \"b\"":[]}})"));
    // With no sensors at all, both members are still present as empty objects.
    EXPECT_EQ(DashboardRoutes::serializeJSON({}, {}), QByteArray(R"({"temperature":{},"humidity":{}})"));
}

// ---- routes over the server -----------------------------------------------

class WebRoutesTest : public WebServerFixture
{
protected:
    // Each test starts with a server on default options; tests that need other options call
    // startServer again with them.
    void SetUp() override { startServer(); }

    // Rows for `name` at the given ages (seconds before now).
    void seed(const QString &name, std::initializer_list<qint64> ages, double temp = 70, double humidity = 40)
    {
        // Each row is stamped at now minus its age, with the given temperature and humidity.
        QList<GoveeHistoryRecord> records;
        for (qint64 age : ages)
            records.append({now.addSecs(-age), temp, humidity});
        // Sorting oldest first lets callers list ages in any order.
        std::sort(records.begin(), records.end(),
                  [](const auto &a, const auto &b) { return a.timestamp < b.timestamp; });
        // EXPECT rather than ASSERT, so a failed import is reported but the calling test carries
        // on.
        EXPECT_TRUE(database.importHistory(name, records));
    }

    // Requires a 200 response with a JSON content type, then parses the body. A body that is not
    // an object parses to an empty QJsonObject, so later checks fail instead of crashing.
    QJsonObject json(const QByteArray &target)
    {
        const QByteArray response = get(target);
        EXPECT_TRUE(response.startsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"))
            << target.toStdString();
        return QJsonDocument::fromJson(bodyOf(response)).object();
    }
};

TEST_F(WebRoutesTest, FreshInstallation)
{
    // Other tests of this program may have uploaded one already.
    QFile::remove(Paths::documentsDir() + u'/' + DashboardRoutes::floorPlanFileName);
    const QByteArray page = dashboardPage();
    EXPECT_TRUE(page.startsWith("<!DOCTYPE html>"));
    struct Case
    {
        QByteArray target;
        QByteArray response;
    };
    // Routes match the path exactly and case-sensitively, with no trailing slash allowed. A query
    // string is ignored when choosing the page, and an unknown path gets a plain-text 404.
    const Case cases[] = {
        {"/api/title", ok(R"({"title":"Kestrune"})")},
        {"/api/floorplan/positions", ok("{}")},
        {"/api/floorplan", expectedResponse("404 Not Found", "text/plain", "No floor plan uploaded")},
        {"/api/sensors", ok(R"({"sensors":[]})")},
        {"/api/data", ok(R"({"temperature":{},"humidity":{}})")},
        {"/", expectedResponse("200 OK", "text/html; charset=utf-8", page)},
        {"/?view=1", expectedResponse("200 OK", "text/html; charset=utf-8", page)},
        {"/index.html?x=y", expectedResponse("200 OK", "text/html; charset=utf-8", page)},
        {"/Index.html", expectedResponse("404 Not Found", "text/plain", "Not Found")},
        {"/API/title", expectedResponse("404 Not Found", "text/plain", "Not Found")},
        {"/api/title/", expectedResponse("404 Not Found", "text/plain", "Not Found")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get(c.target), c.response) << c.target.toStdString();
    // The battery route queues a task for the main thread (see the scheduler tests below), so it
    // is fetched with the helper that serves that thread while it waits.
    EXPECT_EQ(exchangeServingMainThread(getRequest("/api/battery")), ok(R"({"sensors":[]})"));
}

TEST_F(WebRoutesTest, SensorNamesAreEscapedJson)
{
    // The names hold a quote, a newline and a backslash, each of which must be escaped in the
    // JSON.
    const QStringList names{QStringLiteral("Attic"), QStringLiteral("Den \"big\""),
                            QStringLiteral("Line\nbreak"), QStringLiteral("Back\\slash")};
    for (const QString &name : names)
        seed(name, {60});
    const QJsonObject answer = json("/api/sensors");
    QStringList listed;
    for (const QJsonValue &value : answer.value(QStringLiteral("sensors")).toArray())
        listed << value.toString();
    // Compares against the database's own list, so the order must match and each name must decode
    // back to the exact original text.
    EXPECT_EQ(listed, database.allSensorNames());
    EXPECT_EQ(listed.size(), 4);
}

// The names answer is kept and given straight from the I/O thread, but
// only while no reading changed the names.
TEST_F(WebRoutesTest, KeptSensorNamesFollowNewReadings)
{
    const auto names = [this] {
        QStringList listed;
        for (const QJsonValue &value : json("/api/sensors").value(QStringLiteral("sensors")).toArray())
            listed << value.toString();
        return listed;
    };
    seed(QStringLiteral("Attic"), {60});
    EXPECT_EQ(names(), QStringList{QStringLiteral("Attic")});
    // The second identical request is answered from the kept copy and must still match.
    EXPECT_EQ(names(), QStringList{QStringLiteral("Attic")}); // the kept answer
    // Importing a new sensor must invalidate the kept answer, so the next list includes it.
    seed(QStringLiteral("Basement"), {60});
    EXPECT_EQ(names(), QStringList({QStringLiteral("Attic"), QStringLiteral("Basement")}));
    database.rename(QStringLiteral("Attic"), QStringLiteral("Loft"));
    // After a rename the old name must vanish; the expected list puts Basement before Loft.
    EXPECT_EQ(names(), QStringList({QStringLiteral("Basement"), QStringLiteral("Loft")}));
}

TEST_F(WebRoutesTest, RangeWordsSelectTheWindow)
{
    // Kitchen rows sit at 30 minutes, 3 hours, 20 hours, 10 days and 200 days old; Porch has a
    // single row 90 days old.
    seed(QStringLiteral("Kitchen"), {30 * 60, 3 * 3600, 20 * 3600, 10 * 86400, 200 * 86400}, 71.25, 40);
    seed(QStringLiteral("Porch"), {90 * 86400}, 50, 80);
    const auto count = [](const QJsonObject &answer, const char *member, const char *name) {
        return answer.value(QLatin1String(member)).toObject().value(QLatin1String(name)).toArray().size();
    };
    struct Case
    {
        const char *query;
        R range;
    };
    // Empty and unknown words fall back to day, and the words are matched without regard to case,
    // as in "6H" and "MONTH".
    const Case cases[] = {
        {"", R::day},
        {"?range=hour", R::hour},
        {"?range=6H", R::sixHours},
        {"?range=day", R::day},
        {"?range=MONTH", R::month},
        {"?range=year", R::year},
        {"?range=fortnight", R::day},
        {"?range=today", R::today},
        {"?range=yesterday", R::yesterday},
    };
    for (const Case &c : cases) {
        const QJsonObject answer = json(QByteArray("/api/data") + c.query);
        // The database's own fetch for the same range is the reference. Both members must hold as
        // many points as the temperature series.
        const auto expected = database.fetchAll(c.range, SensorDatabase::temperatureColumn);
        for (const char *name : {"Kitchen", "Porch"}) {
            const auto series = expected.value(QLatin1String(name));
            EXPECT_EQ(count(answer, "temperature", name), series.size()) << c.query << name;
            EXPECT_EQ(count(answer, "humidity", name), series.size()) << c.query << name;
            // When all sensors are fetched, a sensor with no rows in the window is left out
            // entirely rather than listed with an empty array.
            EXPECT_EQ(answer.value(QStringLiteral("temperature")).toObject().contains(QLatin1String(name)),
                      !series.isEmpty());
        }
    }
    // The windows really differ, so the table above tells them apart.
    EXPECT_EQ(count(json("/api/data?range=hour"), "temperature", "Kitchen"), 1);
    EXPECT_EQ(count(json("/api/data?range=6h"), "temperature", "Kitchen"), 2);
    EXPECT_EQ(count(json("/api/data"), "temperature", "Kitchen"), 3);
    EXPECT_EQ(count(json("/api/data?range=month"), "temperature", "Porch"), 0);
    EXPECT_EQ(count(json("/api/data?range=year"), "temperature", "Porch"), 1);
}

TEST_F(WebRoutesTest, OneSensorByItsPercentDecodedName)
{
    // The names differ only by a percent-encoded space, and the extra Attic row shows that other
    // sensors are left out.
    seed(QStringLiteral("Living Room"), {600}, 71.25, 45.05);
    seed(QStringLiteral("Attic"), {600}, 90, 20);
    // The expected timestamp is in whole seconds, matching the serializer's truncation.
    const qint64 t = now.addSecs(-600).toSecsSinceEpoch();
    // The readings 71.25 and 45.05 are expected back as 71.2 and 45.0.
    EXPECT_EQ(get("/api/data?range=hour&sensor=Living%20Room"),
              ok(QStringLiteral(R"({"temperature":{"Living Room":[{"t":%1,"v":71.2}]},)"
                                R"("humidity":{"Living Room":[{"t":%1,"v":45.0}]}})")
                     .arg(t)
                     .toUtf8()));
    // A sensor without readings in the window is still named, with empty series.
    EXPECT_EQ(get("/api/data?sensor=Nobody&range=hour"),
              ok(R"({"temperature":{"Nobody":[]},"humidity":{"Nobody":[]}})"));
    // '+' is not decoded to a space, so this asks for a sensor literally named "Living+Room",
    // which has no rows and gets empty series.
    EXPECT_EQ(get("/api/data?sensor=Living+Room"),
              ok(R"({"temperature":{"Living+Room":[]},"humidity":{"Living+Room":[]}})"));
    // Malformed escapes count as no sensor: every sensor is answered.
    const QJsonObject all = json("/api/data?sensor=%zz&range=hour");
    // With the bad escape ignored, both sensors come back; the keys list shows Attic before Living
    // Room.
    EXPECT_EQ(all.value(QStringLiteral("temperature")).toObject().keys(),
              QStringList({QStringLiteral("Attic"), QStringLiteral("Living Room")}));
}

TEST_F(WebRoutesTest, TitleRoundTrip)
{
    struct Case
    {
        QByteArray body;
        QByteArray response;
        // Rejected rows leave the title from the last accepted row, so this column only changes on
        // an accepted post.
        QString stored; // what the title is afterwards
    };
    const QByteArray missing = expectedResponse("400 Bad Request", "text/plain", "Missing title");
    const Case cases[] = {
        {R"({"title":"Cabin"})", ok(R"({"title":"Cabin"})"), QStringLiteral("Cabin")},
        {R"({"title":""})", missing, QStringLiteral("Cabin")},
        {R"({"name":"x"})", missing, QStringLiteral("Cabin")},
        {"{\"title\":\"\xff\"}", missing, QStringLiteral("Cabin")},
        {"", missing, QStringLiteral("Cabin")},
        {R"({"title":"The \"Lake\" House"})", ok(R"({"title":"The \"Lake\" House"})"),
         QStringLiteral("The \"Lake\" House")},
        {R"({"title":"  spaced  "})", ok(R"({"title":"  spaced  "})"), QStringLiteral("  spaced  ")},
        {R"({"title":"two\nlines"})", ok(R"({"title":"two\nlines"})"), QStringLiteral("two\nlines")},
        // At most 1 KiB of UTF-8; a longer title stores nothing.
        {"{\"title\":\"" + QByteArray(1024, 'k') + "\"}", ok("{\"title\":\"" + QByteArray(1024, 'k') + "\"}"),
         QString(1024, u'k')},
        {"{\"title\":\"" + QByteArray(1025, 'x') + "\"}", missing, QString(1024, u'k')},
        {"{\"title\":\"" + QByteArray("\xc3\xa9").repeated(513) + "\"}", missing, QString(1024, u'k')},
        // Only the object the page posts: {"title": text}.
        {R"(xx "title":"notjson" yy)", missing, QString(1024, u'k')},
        {R"({"title":"a"} {"title":"b"})", missing, QString(1024, u'k')},
        {R"(["title","x"])", missing, QString(1024, u'k')},
        {R"({"title":5})", missing, QString(1024, u'k')},
        {R"({"title":null})", missing, QString(1024, u'k')},
        {R"({"title":"Cabin","extra":1})", missing, QString(1024, u'k')},
        {R"({"pad":"x","title":"Cabin"})", missing, QString(1024, u'k')},
        {"{\"title\":\"" + QByteArray(2 * 1024 * 1024, 'x') + "\"}", missing, QString(1024, u'k')},
        {"{\"title\":\"ok\",\"pad\":\"" + QByteArray(64 * 1024, ' ') + "\"}", missing, QString(1024, u'k')},
        {R"(  {"title" : "Lodge\u00e9\/"}  )", ok("{\"title\":\"Lodge\xc3\xa9/\"}"),
         QString::fromUtf8("Lodge\xc3\xa9/")},
    };
    for (const Case &c : cases) {
        // Each row posts the body, then checks both the preference value and what the title route
        // now returns.
        EXPECT_EQ(exchange(port(), postRequest("/api/title", c.body)), c.response) << c.body.toStdString();
        EXPECT_EQ(preferences.stringValue(QStringLiteral("dashboardTitle")), c.stored);
        // The title route's body is read with stringMember so the comparison is of decoded text,
        // not escaped bytes.
        EXPECT_EQ(
            JsonText::stringMember(QStringLiteral("title"), QString::fromUtf8(bodyOf(get("/api/title")))),
            c.stored);
    }
}

// Only the shape the page posts is stored; anything else is refused and the
// stored positions stay as they were.
TEST_F(WebRoutesTest, PositionsMustBeTheShapeThePageWrites)
{
    const QByteArray stored = ok(R"({"ok":true})");
    const QByteArray invalid = expectedResponse("400 Bad Request", "text/plain", "Invalid data");
    // Keys may hold escaped quotes, and x and y may come in either order.
    const QByteArray first = R"({"Attic":{"x":0.5,"y":0.25}})";
    // The largest accepted text is 1 MiB.
    const QByteArray largest = positionsOfSize(1024 * 1024);
    struct Case
    {
        QByteArray body;
        bool accepted;
    };
    // Besides the size limit, each value must be an object with exactly two numeric members, x and
    // y. A number that overflows (1e999), NaN, deep nesting, a non-object top level and trailing
    // text are all refused.
    const Case cases[] = {
        {first, true},
        {"{}", true}, // every pin removed
        {R"( {"A":{"x":0,"y":1}, "B \"2\"":{"y":1e-3,"x":-0.5}} )", true},
        {largest, true},
        {largest + ' ', false},
        {"", false},
        {"\xc3(", false},
        {"not json at all", false},
        {"<script>alert(1)</script>", false},
        {QByteArray(1024 * 1024, '['), false},
        {"[]", false},
        {R"("text")", false},
        {R"({"A":null})", false},
        {R"({"A":[0.5,0.5]})", false},
        {R"({"A":{"x":"0.5","y":0.5}})", false},
        {R"({"A":{"x":0.5}})", false},
        {R"({"A":{"x":0.5,"y":0.5,"z":0}})", false},
        {R"({"A":{"x":1e999,"y":0.5}})", false},
        {R"({"A":{"x":NaN,"y":0.5}})", false},
        {R"({"A":{"x":0.5,"y":0.5}} trailing)", false},
        {R"({"A":{"x":0.5,"y":0.5}},{})", false},
    };
    // Tracks the last accepted body. The GET must return it byte for byte, whitespace included, so
    // the route stores the posted text verbatim.
    QByteArray current;
    for (const Case &c : cases) {
        EXPECT_EQ(exchange(port(), postRequest("/api/floorplan/positions", c.body)),
                  c.accepted ? stored : invalid)
            << c.body.left(80).toStdString();
        if (c.accepted)
            current = c.body;
        EXPECT_EQ(get("/api/floorplan/positions"), ok(current)) << c.body.left(80).toStdString();
    }
}

TEST_F(WebRoutesTest, FloorPlanRoundTripAndTypeRules)
{
    const QByteArray saved = ok(R"({"ok":true})");
    // The explicit length of 8 keeps all the given bytes. The 3000 NULs and the tail then check
    // that binary data, NULs included, survives the upload and download intact.
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += QByteArray(3000, '\0') + "tail";
    struct Case
    {
        QByteArray contentType; // empty: no Content-Type line
        QByteArray served;
    };
    // The served type follows floorPlanType applied to the upload's Content-Type, and no header at
    // all falls back to image/jpeg.
    const Case cases[] = {
        {"", "image/jpeg"},
        {"image/png", "image/png"},
        {"image/png; name=\"x\"", "image/png"},
        {"image/svg+xml", "image/jpeg"},
        {"text/html", "image/jpeg"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(exchange(port(), postRequest("/api/floorplan", png, c.contentType)), saved);
        // The cache-busting query is ignored by the route.
        EXPECT_EQ(get("/api/floorplan?_=123"), expectedResponse("200 OK", c.served, png))
            << c.contentType.toStdString();
    }
    // An empty upload changes nothing.
    preferences.setValue(QStringLiteral("floorplanContentType"), QStringLiteral("image/gif"));
    EXPECT_EQ(exchange(port(), postRequest("/api/floorplan", "", "image/png")),
              expectedResponse("400 Bad Request", "text/plain", "Invalid data"));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/gif", png));
    // A stored type that is not an image type never reaches the head.
    preferences.setValue(QStringLiteral("floorplanContentType"), QStringLiteral("text/html\r\nX-Evil: 1"));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/jpeg", png));
    // The image is kept in the documents folder under this fixed name, holding the uploaded bytes
    // unchanged.
    QFile file(Paths::documentsDir() + QStringLiteral("/floorplan_image"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), png);
}

TEST_F(WebRoutesTest, FloorPlanFolderIsCreatedAndWriteFailuresKeepTheOldType)
{
    const QString documents = Paths::documentsDir();
    ASSERT_FALSE(documents.isEmpty());
    // With the documents folder removed, the upload must create it again.
    QDir(documents).removeRecursively();
    ASSERT_EQ(exchange(port(), postRequest("/api/floorplan", "GIF89a", "image/gif")), ok(R"({"ok":true})"));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/gif", "GIF89a"));

    // Documents is now a plain file: the image cannot be written.
    QDir(documents).removeRecursively();
    // A plain file now stands where the folder was, so writing the image fails.
    QFile blocker(documents);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A failed write answers 500 and leaves the stored type at gif. The old image went with the
    // removed folder, so the GET now finds no floor plan.
    EXPECT_EQ(exchange(port(), postRequest("/api/floorplan", "PNGDATA", "image/png")),
              expectedResponse("500 Internal Server Error", "text/plain", "Failed to save floor plan"));
    EXPECT_EQ(preferences.stringValue(QStringLiteral("floorplanContentType")), QStringLiteral("image/gif"));
    EXPECT_EQ(get("/api/floorplan"),
              expectedResponse("404 Not Found", "text/plain", "No floor plan uploaded"));
    // Removes the blocking file so later tests can create the folder again.
    QFile::remove(documents);
}

TEST_F(WebRoutesTest, BatteryListsLiveSensorsWithABattery)
{
    const auto id = [](int n) {
        return QUuid::fromString(
            QStringLiteral("{00000000-0000-0000-0000-%1}").arg(n, 12, 10, QLatin1Char('0')));
    };
    // Only the seventh argument shows up as battery. A non-empty third argument replaces the name,
    // as "Den \"warm\"" shows.
    store.update(id(1), QStringLiteral("GVH5075_1"), QString(), false, 68, 40, 87, -60);
    store.update(id(2), QStringLiteral("GVH5075_2"), QStringLiteral("Den \"warm\""), false, 75, 40, 12, -70);
    store.update(id(3), QStringLiteral("Thermostat"), QString(), false, 80, 40, -1, 0);
    store.update(id(4), QStringLiteral("GVH5075_4"), QString(), false, 60, 40, 0, -80);
    // The list is ordered by the name shown. The sensor whose battery is -1 is left out, while a
    // battery of 0 is still listed.
    EXPECT_EQ(exchangeServingMainThread(getRequest("/api/battery")),
              ok(R"({"sensors":[{"name":"Den \"warm\"","battery":12},{"name":"GVH5075_1","battery":87},)"
                 R"({"name":"GVH5075_4","battery":0}]})"));
}

TEST_F(WebRoutesTest, BatteryGivesUpWhenTheMainThreadDoesNotAnswer)
{
    WebServer::Options options;
    // The server's wait is measured on serverClock, which the test advances by hand, so the
    // timeout is tested without real sleeping.
    options.mainThreadWait = 5s;
    startServer(options);
    RawClient client(port());
    client.send(getRequest("/api/battery"));
    // One queued task shows the request has reached the point of waiting on the main thread.
    ASSERT_TRUE(pollFor([&] { return scheduler.pendingTasks() == 1; })) << scheduler.pendingTasks();
    serverClock.advance(4900ms);
    // At 4.9 s of the 5 s wait nothing has been sent yet.
    EXPECT_FALSE(client.readable(0ms));
    serverClock.advance(100ms);
    // At exactly 5 s the server gives up and closes the connection without writing any response
    // bytes.
    EXPECT_EQ(client.readToEnd(), QByteArray());
    EXPECT_TRUE(client.closed());
    // The late task finds nobody waiting and does no harm.
    EXPECT_EQ(scheduler.runPending(), 1);
}

TEST_F(WebRoutesTest, WaitingBatteryRequestsHoldNoPoolThread)
{
    startServer();
    // More battery requests than the pool has threads, all waiting for a
    // main thread that is busy elsewhere.
    const int waiting = QThread::idealThreadCount() * 2 + 4;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < waiting; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        clients.back()->send(getRequest("/api/battery"));
    }
    // All tasks queued at once means every request got far enough to queue its task, even though
    // the requests outnumber the pool's threads.
    EXPECT_TRUE(pollFor([&] { return scheduler.pendingTasks() == waiting; })) << scheduler.pendingTasks();
    // Every other route is still served meanwhile.
    EXPECT_EQ(get("/api/title"), ok(R"({"title":"Kestrune"})"));
    // Running the queued tasks lets every waiting client receive its empty sensor list.
    EXPECT_EQ(scheduler.runPending(), waiting);
    for (auto &client : clients)
        EXPECT_EQ(client->readToEnd(), ok(R"({"sensors":[]})"));
}

TEST_F(WebRoutesTest, DroppingTheServerEndsAWaitingBatteryRequest)
{
    // A wait far longer than dropping the server may take, even on a slow machine.
    WebServer::Options options;
    options.mainThreadWait = 60s;
    startServer(options);
    // The exchange runs on another thread because it blocks until the server either answers or
    // closes the connection.
    auto answer = std::async(std::launch::async,
                             [port = port()] { return exchange(port, getRequest("/api/battery")); });
    ASSERT_TRUE(pollFor([&] { return scheduler.pendingTasks() == 1; })) << scheduler.pendingTasks();
    QElapsedTimer clock;
    clock.start();
    // Destroying the server must end the wait well before the 60 s limit; the client then sees no
    // bytes at all.
    server.reset();
    EXPECT_LT(clock.elapsed(), 30000); // not the whole wait
    EXPECT_EQ(answer.get(), QByteArray());
    // A late sensor update and the queued task both run after the server is gone and must not
    // touch it.
    store.update(QUuid::createUuid(), QStringLiteral("Late"), QString(), false, 70, 40, 50, -60);
    scheduler.runPending(); // runs after the server is gone
}

} // namespace

// History answers may be reused between requests, but never once they would
// differ: every write, a write by another connection and the next second all
// show in the very next answer, which always equals a fresh rendering.
TEST_F(WebRoutesTest, HistoryAnswersAreNeverStale)
{
    seed(QStringLiteral("Kitchen"), {60, 3600, 86400}, 71.25, 40);
    seed(QStringLiteral("Porch"), {120, 7200}, 50, 80);
    // Builds each expected answer straight from the database, with no server involved, so any
    // reused answer that has gone stale shows up as a mismatch.
    const auto fresh = [&](const QByteArray &target) {
        if (target == "/api/sensors") {
            QByteArray names = "{\"sensors\":[";
            for (const QString &name : database.allSensorNames()) {
                // A comma goes before every name except the first, which is spotted by the buffer
                // still ending in '['.
                if (!names.endsWith('['))
                    names += ',';
                JsonText::appendQuoted(names, name);
            }
            return ok(names + "]}");
        }
        const QUrlQuery query(QUrl(QString::fromUtf8(target)).query());
        // A missing or empty range means day, as in the route.
        const R range = RouteParsing::timeRange(query.queryItemValue(QStringLiteral("range")).isEmpty()
                                                    ? QStringLiteral("day")
                                                    : query.queryItemValue(QStringLiteral("range")));
        std::optional<QString> sensor;
        if (query.hasQueryItem(QStringLiteral("sensor")))
            sensor = query.queryItemValue(QStringLiteral("sensor"), QUrl::FullyDecoded);
        DashboardRoutes::Series temperature;
        DashboardRoutes::Series humidity;
        // One sensor uses fetch and is always named. Otherwise fetchAll lists only the sensors
        // that have rows in the window.
        if (sensor) {
            temperature.insert(*sensor, database.fetch(*sensor, range, SensorDatabase::temperatureColumn));
            humidity.insert(*sensor, database.fetch(*sensor, range, SensorDatabase::humidityColumn));
        } else {
            temperature = database.fetchAll(range, SensorDatabase::temperatureColumn);
            humidity = database.fetchAll(range, SensorDatabase::humidityColumn);
        }
        return ok(DashboardRoutes::serializeJSON(temperature, humidity));
    };
    const QByteArray targets[] = {"/api/data",
                                  "/api/data?range=day",
                                  "/api/data?range=hour",
                                  "/api/data?range=year",
                                  "/api/data?range=today",
                                  "/api/data?range=month",
                                  "/api/data?range=day&sensor=Kitchen",
                                  "/api/sensors"};
    const auto expectAllFresh = [&](const char *after) {
        for (const QByteArray &target : targets) {
            const QByteArray expected = fresh(target);
            // Each target is asked twice, so the second request, which may be served from a kept
            // answer, must also match.
            EXPECT_EQ(get(target), expected) << after << " " << target.toStdString();
            EXPECT_EQ(get(target), expected) << after << " (again) " << target.toStdString();
        }
    };
    expectAllFresh("start");
    struct Step
    {
        const char *what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"log",
         [&] {
             // Logs a reading for an existing name; the history answers must change right away.
             database.log({[] {
                 SensorReading r;
                 r.name = QStringLiteral("Kitchen");
                 r.tempF = 90;
                 r.humidity = 10;
                 return r;
             }()});
         }},
        {"log of a new name",
         [&] {
             database.log({[] {
                 SensorReading r;
                 r.name = QStringLiteral("Attic");
                 r.tempF = 60;
                 r.humidity = 30;
                 return r;
             }()});
         }},
        {"import", [&] { seed(QStringLiteral("Porch"), {30}, 51, 81); }},
        {"rename", [&] { database.rename(QStringLiteral("Porch"), QStringLiteral("Deck")); }},
        {"rename back", [&] { database.rename(QStringLiteral("Deck"), QStringLiteral("Porch")); }},
        {"another connection",
         [&] {
             // Opens the same history file through a second SQLite connection, so the rows reach
             // the file without going through database.
             sqlite3 *raw = nullptr;
             sqlite3_open(QFile::encodeName(folder.filePath(QStringLiteral("history.sqlite"))).constData(),
                          &raw);
             // Both rows are only seconds old and so fall inside every window. The new name Shed
             // must also appear in the sensor list.
             const QByteArray sql = "INSERT INTO readings VALUES ("
                 + QByteArray::number(now.toSecsSinceEpoch() - 5) + ", 'Kitchen', 10, 90), ("
                 + QByteArray::number(now.toSecsSinceEpoch() - 4) + ", 'Shed', 11, 91);";
             EXPECT_EQ(sqlite3_exec(raw, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(raw);
         }},
        // The hour window's start passes the row an hour old.
        {"next second", [&] { now = now.addSecs(1); }},
        {"a millisecond on", [&] { now = now.addMSecs(1); }},
    };
    for (const Step &step : steps) {
        // Steps build on each other: each change is applied on top of the earlier ones, and every
        // target is then checked.
        step.change();
        expectAllFresh(step.what);
    }
}
