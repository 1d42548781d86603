/*
 * Drives MysaClient end to end against FakeMysaCloud, a local HTTP fake whose answers each test
 * can script, hold and release. Every client is built over the fixture's in-memory credential
 * store, preferences and manual clock, so a client made later in a test sees the tokens and expiry
 * left by an earlier one; that is how a restart is simulated. Helpers start a sign-in or a fetch,
 * check that its callback never runs inside the call, wait for it in the event loop and collect
 * what it delivered in an Outcome. The last test calls the static parser directly, with no
 * network.
 */
#include "integrations/mysa/MysaClient.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeMysaCloud.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryCredentialStore.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/Waiting.h"
#include "platform/Uuids.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Credential-store service under which the client keeps its tokens and password; stored() and
// every remove call must use the same name to see them.
const QString service = QStringLiteral("org.kestrune.mysa");
// Fixed UTC start for the manual clock, so expiry values compare exactly, e.g. start plus 3600 s
// right after a sign-in.
const QDateTime start(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

using FakeCloud = FakeMysaCloud;

// One account for the fake cloud; userId is what the second sign-in request must carry as
// USERNAME, and the salt is the fake's side of the password exchange.
QJsonObject user(const char *email, const char *password, const char *userId, const char *salt)
{
    return {{"email", email}, {"password", password}, {"userId", userId}, {"salt", salt}};
}

// Two devices cover both id lengths and both state shapes: "abcdef123456" reports a wrapped
// CorrectedTemp plus humidity, while "12AB" has only a bare SensorTemp and no humidity.
QJsonObject cloudConfig()
{
    return {
        {"users",
         QJsonArray{user("ann@example.com", "correct horse", "uid-ann", "a1b2c3d4e5f60718"),
                    user("bob@example.com", "pässwörd ☃", "uid-bob", "0012ab34cd56ef78"),
                    user("cy@example.com", "x", "uid-cy", "00000f1e2d")}},
        {"devices",
         QJsonObject{{"abcdef123456", QJsonObject{{"Name", "Hall"}}},
                     {"12AB", QJsonObject{{"Name", "Den"}}}}},
        {"states",
         QJsonObject{
             {"abcdef123456", QJsonObject{{"CorrectedTemp", QJsonObject{{"v", 20.5}}}, {"Humidity", 41}}},
             {"12AB", QJsonObject{{"SensorTemp", 18}}}}},
    };
}

// What one completion callback delivered; calls counts invocations so each test can demand exactly
// one.
struct Outcome
{
    bool done = false;
    int calls = 0;
    std::optional<MysaFailure> failure;
    QList<MysaDeviceState> devices;

    // Empty text on success, so it can be streamed into assertion messages without a check.
    QString description() const { return failure ? describe(*failure) : QString(); }
};

class MysaClientTest : public testing::Test
{
protected:
    // Sharing the fixture's store, prefs and clock means a new client starts from whatever an
    // earlier client persisted.
    std::unique_ptr<MysaClient> makeClient(FakeCloud &cloud)
    {
        return std::make_unique<MysaClient>(store, prefs, clock, cloud.config());
    }

    // Runs a sign-in and spins the event loop until its callback fires; the check right after the
    // call requires the callback to be deferred, never run synchronously.
    Outcome signIn(MysaClient &client, const QString &email, const QString &password)
    {
        Outcome out;
        client.signIn(email, password, [&out](const std::optional<MysaFailure> &f) {
            out.done = true;
            ++out.calls;
            out.failure = f;
        });
        EXPECT_FALSE(out.done) << "completed inside the call";
        EXPECT_TRUE(waitFor([&] { return out.done; }));
        return out;
    }

    // Starts a fetch whose outcome lands in `out`.
    static void startFetch(MysaClient &client, Outcome &out)
    {
        client.fetchDevices([&out](const QList<MysaDeviceState> &d, const std::optional<MysaFailure> &f) {
            out.done = true;
            ++out.calls;
            out.devices = d;
            out.failure = f;
        });
    }

    // Same pattern as signIn for fetchDevices.
    Outcome fetch(MysaClient &client)
    {
        Outcome out;
        startFetch(client, out);
        EXPECT_FALSE(out.done) << "completed inside the call";
        EXPECT_TRUE(waitFor([&] { return out.done; }));
        QCoreApplication::processEvents(); // a second completion would show here
        return out;
    }

    // Reads an entry straight from the store; any non-Ok status, such as an absent entry, yields
    // an empty string.
    QString stored(const char *account)
    {
        const auto r = store.read(service, QLatin1String(account));
        return r.status == CredentialStore::Status::Ok ? r.secret : QString();
    }

    MemoryCredentialStore store;
    MemoryPreferences prefs;
    ManualScheduler clock{start};
    // Collects the diagnostic lines the client writes; tests clear or inspect it per case.
    CapturedDiagnostics diagnostics;
};

} // namespace

TEST_F(MysaClientTest, signsInFetchesAndRefreshesAgainstTheFakeCloud)
{
    FakeCloud cloud(cloudConfig());
    ASSERT_GT(cloud.port, 0);

    // Salts with and without leading zero digits.
    for (const auto &[email, password] :
         {std::pair{"ann@example.com", "correct horse"}, std::pair{"bob@example.com", "pässwörd ☃"},
          std::pair{"cy@example.com", "x"}}) {
        SCOPED_TRACE(email);
        // Removing both tokens makes every pass start signed out, so the single
        // isAuthenticatedChanged emission counted below belongs to this sign-in.
        store.remove(service, "mysaIdToken");
        store.remove(service, "mysaRefreshToken");
        auto client = makeClient(cloud);
        QSignalSpy authSpy(client.get(), &MysaClient::isAuthenticatedChanged);
        QSignalSpy statusSpy(client.get(), &MysaClient::statusMessageChanged);
        EXPECT_FALSE(client->isAuthenticated());

        const Outcome in = signIn(*client, QString::fromUtf8(email), QString::fromUtf8(password));
        ASSERT_FALSE(in.failure) << in.description().toStdString();
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_EQ(client->statusMessage(), "Signed in");
        EXPECT_EQ(authSpy.count(), 1);
        EXPECT_EQ(statusSpy.count(), 1);
        EXPECT_TRUE(stored("mysaIdToken").startsWith("id."));
        EXPECT_TRUE(stored("mysaRefreshToken").startsWith("refresh."));
        // The fake grants a one-hour lifetime and the clock has not moved, so the stored expiry is
        // start plus 3600 s.
        EXPECT_EQ(prefs.value("mysaTokenExpiry").toDateTime(), start.addSecs(3600));
    }

    // What went over the wire for the sign-in.
    const QJsonArray requests = cloud.requests();
    // Ann's pass ran first, so the first two recorded requests are her InitiateAuth and its
    // challenge answer.
    ASSERT_GE(requests.size(), 2);
    const QJsonObject first = requests[0].toObject();
    EXPECT_EQ(first["headers"]["content-type"].toString(), "application/x-amz-json-1.1");
    EXPECT_EQ(first["headers"]["x-amz-target"].toString(), "AWSCognitoIdentityProviderService.InitiateAuth");
    EXPECT_EQ(first["body"]["AuthFlow"].toString(), "USER_SRP_AUTH");
    EXPECT_EQ(first["body"]["ClientId"].toString(), "k7wq2n5v9x3c8r4t6y1p0m2z5b");
    EXPECT_EQ(first["body"]["AuthParameters"]["USERNAME"].toString(), "ann@example.com");
    const QJsonObject second = requests[1].toObject();
    EXPECT_EQ(second["body"]["ChallengeName"].toString(), "PASSWORD_VERIFIER");
    // The challenge answer names the user by the id the cloud returned ("uid-ann"), not by the
    // email sent in the first request.
    EXPECT_EQ(second["body"]["ChallengeResponses"]["USERNAME"].toString(), "uid-ann");
    const QByteArray everything = QJsonDocument(requests).toJson();
    // Only values derived from the password are sent; the raw password must appear in no recorded
    // header or body.
    EXPECT_FALSE(everything.contains("correct horse")) << "the password went over the wire";

    // A restart restores the sign-in; a fetch reads both device answers.
    auto client = makeClient(cloud);
    // A fresh client over the same store and prefs is signed in straight from the persisted
    // tokens.
    EXPECT_TRUE(client->isAuthenticated());
    const QString idToken = stored("mysaIdToken");
    Outcome got = fetch(*client);
    ASSERT_FALSE(got.failure) << got.description().toStdString();
    ASSERT_EQ(got.devices.size(), 2);
    QHash<QString, MysaDeviceState> byId;
    for (const auto &d : got.devices)
        byId.insert(d.deviceId, d);
    // A 12-digit hex device id becomes the last 12 digits of an otherwise zero UUID, in upper
    // case.
    EXPECT_EQ(byId["abcdef123456"].id, *Uuids::parse("00000000-0000-0000-0000-ABCDEF123456"));
    EXPECT_EQ(byId["abcdef123456"].name, "Hall");
    // Celsius converts as C × 1.8 + 32: 20.5 gives 68.9 here and 18 gives 64.4 below.
    EXPECT_DOUBLE_EQ(byId["abcdef123456"].tempF, 68.9);
    EXPECT_DOUBLE_EQ(byId["abcdef123456"].humidity, 41);
    // A shorter hex id is padded on the right with zeros to 12 digits: "12AB" gives 12AB00000000.
    EXPECT_EQ(byId["12AB"].id, *Uuids::parse("00000000-0000-0000-0000-12AB00000000"));
    EXPECT_DOUBLE_EQ(byId["12AB"].tempF, 64.4);
    // A state without Humidity reports 0.
    EXPECT_DOUBLE_EQ(byId["12AB"].humidity, 0);

    QJsonArray all = cloud.requests();
    const QJsonObject get = all[all.size() - 1].toObject();
    EXPECT_EQ(get["method"].toString(), "GET");
    // The device API gets the bare id token as the authorization header, with no scheme prefix.
    EXPECT_EQ(get["headers"]["authorization"].toString(), idToken);
    EXPECT_EQ(get["headers"]["user-agent"].toString(), "okhttp/4.11.0");
    EXPECT_EQ(get["headers"]["accept"].toString(), "application/json");

    // 121 s before expiry: no refresh. 119 s before: one refresh, and the
    // refresh token (not renewed by the provider) is kept and stored again.
    clock.setNow(start.addSecs(3600 - 121));
    qsizetype before = cloud.requests().size();
    ASSERT_FALSE(fetch(*client).failure);
    // Only the two device calls went out, so at 121 s before expiry no refresh is due; with the
    // 119 s case below, the refresh threshold lies between the two.
    EXPECT_EQ(cloud.requestNames().mid(before), QStringList({"/devices", "/devices/state"}));

    const QString refreshToken = stored("mysaRefreshToken");
    clock.setNow(start.addSecs(3600 - 119));
    before = cloud.requests().size();
    got = fetch(*client);
    ASSERT_FALSE(got.failure) << got.description().toStdString();
    all = cloud.requests();
    EXPECT_EQ(cloud.requestNames().mid(before), QStringList({"InitiateAuth", "/devices", "/devices/state"}));
    // The refresh is the first request after `before`, ahead of both device calls, so both GETs
    // already carry the new id token.
    const QJsonObject refresh = all[before].toObject();
    EXPECT_EQ(refresh["body"]["AuthFlow"].toString(), "REFRESH_TOKEN_AUTH");
    EXPECT_EQ(refresh["body"]["AuthParameters"]["REFRESH_TOKEN"].toString(), refreshToken);
    EXPECT_NE(stored("mysaIdToken"), idToken);
    const QJsonObject lastGet = all[all.size() - 1].toObject();
    EXPECT_EQ(lastGet["headers"]["authorization"].toString(), stored("mysaIdToken"));
    // The refresh answer carried no RefreshToken, so the old one has to survive rather than be
    // cleared.
    EXPECT_EQ(stored("mysaRefreshToken"), refreshToken);
    // The new expiry counts from the moved clock, not from the old expiry.
    EXPECT_EQ(prefs.value("mysaTokenExpiry").toDateTime(), clock.now().addSecs(3600));
    // A clean run writes no diagnostic line at all.
    EXPECT_TRUE(diagnostics.lines().isEmpty()) << diagnostics.lines().join('\n').toStdString();
}

// Each case scripts one bad identity-provider answer, then checks the text the user sees and the
// single diagnostic line; a failed sign-in must leave no token, no expiry and no status text.
TEST_F(MysaClientTest, identityProviderRefusalsAndOddAnswers)
{
    FakeCloud cloud(cloudConfig());
    struct Case
    {
        const char *name;
        QJsonArray script;
        const char *password;
        QString description;
        QString diagnostic; // the line written, empty for none
    };
    // 3000 characters, more than the 1000 that a diagnostic line keeps.
    const QString longBody(3000, QLatin1Char('y'));
    // Descriptions: a JSON __type with a message gives "type: message", a capital Message alone is
    // used as is, and an empty message, a body that is not JSON or one that is not UTF-8 falls
    // back to "Cognito error (HTTP n)". Diagnostics escape CR and LF, print <no body> for
    // undecodable bytes and cut long bodies to 1000 characters plus the full length. Answers of
    // the wrong shape, such as another challenge, no SALT, no refresh token or ExpiresIn given as
    // text, fail without any HTTP line.
    const Case cases[] = {
        {"wrong password",
         {},
         "wrong",
         "NotAuthorizedException: Incorrect username or password.",
         "[Mysa] RespondToAuthChallenge failed HTTP 400: {\"__type\":\"NotAuthorizedException\","
         "\"message\":\"Incorrect username or password.\"}"},
        {"500 without JSON",
         {QJsonObject{{"match", "InitiateAuth"}, {"status", 500}, {"body", "oops\r\nline two"}}},
         "correct horse",
         "Cognito error (HTTP 500)",
         "[Mysa] InitiateAuth failed HTTP 500: oops\\r\\nline two"},
        {"capital Message only",
         {QJsonObject{
             {"match", "InitiateAuth"}, {"status", 400}, {"body", "{\"Message\":\"Too many requests\"}"}}},
         "correct horse",
         "Too many requests",
         "[Mysa] InitiateAuth failed HTTP 400: {\"Message\":\"Too many requests\"}"},
        {"empty message",
         {QJsonObject{{"match", "InitiateAuth"},
                      {"status", 400},
                      {"body", "{\"__type\":\"NotAuthorizedException\",\"message\":\"\"}"}}},
         "correct horse",
         "NotAuthorizedException: Cognito error (HTTP 400)",
         "[Mysa] InitiateAuth failed HTTP 400: {\"__type\":\"NotAuthorizedException\",\"message\":\"\"}"},
        {"body not UTF-8",
         {QJsonObject{{"match", "InitiateAuth"}, {"status", 403}, {"bodyHex", "ff fe 00"}}},
         "correct horse",
         "Cognito error (HTTP 403)",
         "[Mysa] InitiateAuth failed HTTP 403: <no body>"},
        {"long body",
         {QJsonObject{{"match", "InitiateAuth"}, {"status", 502}, {"body", longBody}}},
         "correct horse",
         "Cognito error (HTTP 502)",
         "[Mysa] InitiateAuth failed HTTP 502: " + QString(1000, QLatin1Char('y')) + "… (3000 characters)"},
        {"other challenge",
         {QJsonObject{{"match", "InitiateAuth"},
                      {"body", "{\"ChallengeName\":\"SMS_MFA\",\"ChallengeParameters\":{}}"}}},
         "correct horse",
         "Unexpected response from InitiateAuth",
         {}},
        {"first answer not JSON",
         {QJsonObject{{"match", "InitiateAuth"}, {"body", "<html>"}}},
         "correct horse",
         "Unexpected response from InitiateAuth",
         {}},
        {"challenge without SALT",
         {QJsonObject{{"match", "InitiateAuth"},
                      {"body",
                       "{\"ChallengeName\":\"PASSWORD_VERIFIER\",\"ChallengeParameters\":"
                       "{\"SRP_B\":\"ABC\",\"SECRET_BLOCK\":\"AAAA\","
                       "\"USER_ID_FOR_SRP\":\"u\"}}"}}},
         "correct horse",
         "Missing SRP challenge parameters",
         {}},
        {"challenge with B = N",
         {QJsonObject{{"match", "InitiateAuth"},
                      {"body",
                       "{\"ChallengeName\":\"PASSWORD_VERIFIER\",\"ChallengeParameters\":"
                       "{\"SRP_B\":\"0\",\"SALT\":\"ab\",\"SECRET_BLOCK\":\"AAAA\","
                       "\"USER_ID_FOR_SRP\":\"u\"}}"}}},
         "correct horse",
         QString::fromUtf8("Invalid SRP challenge (B=0 or B\u2261"
                           "0 mod N)"),
         {}},
        {"no refresh token",
         {QJsonObject{{"match", "RespondToAuthChallenge"},
                      {"body", "{\"AuthenticationResult\":{\"IdToken\":\"id.x\",\"ExpiresIn\":3600}}"}}},
         "correct horse",
         "Unexpected response from auth server",
         {}},
        {"lifetime as text",
         {QJsonObject{{"match", "RespondToAuthChallenge"},
                      {"body",
                       "{\"AuthenticationResult\":{\"IdToken\":\"id.x\","
                       "\"RefreshToken\":\"r\",\"ExpiresIn\":\"3600\"}}"}}},
         "correct horse",
         "Unexpected response from auth server",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        diagnostics.clear();
        // An empty script leaves the fake answering normally, so the "wrong password" case is
        // refused at the challenge step by the fake's own check.
        if (!c.script.isEmpty())
            cloud.script(c.script);
        auto client = makeClient(cloud);
        const Outcome out = signIn(*client, "ann@example.com", QString::fromUtf8(c.password));
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.description(), c.description);
        EXPECT_FALSE(client->isAuthenticated());
        EXPECT_EQ(client->statusMessage(), "");
        // Zero entries shows that nothing was written, even in cases where the first step
        // succeeded.
        EXPECT_EQ(store.size(), 0);
        EXPECT_FALSE(prefs.contains("mysaTokenExpiry"));
        // Cases that fail on the shape of an answer, not its status, must write no "failed HTTP"
        // line.
        if (c.diagnostic.isEmpty())
            EXPECT_FALSE(diagnostics.lines().join('\n').contains("failed HTTP"));
        else
            EXPECT_EQ(diagnostics.lines(), QStringList{c.diagnostic});
    }
}

// Both endpoints on one loopback port.
static MysaClient::Config loopbackConfig(quint16 port)
{
    MysaClient::Config config;
    config.cognitoURL = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    config.mysaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    return config;
}

// The network error of a failure that got no HTTP answer; none otherwise.
static std::optional<QNetworkReply::NetworkError> transportCode(const Outcome &out)
{
    // std::get_if gives null when the failure holds another alternative, so HTTP and parse
    // failures yield nullopt just like success.
    const auto *transport = out.failure ? std::get_if<MysaTransportError>(&*out.failure) : nullptr;
    return transport ? std::optional(transport->code) : std::nullopt;
}

TEST_F(MysaClientTest, aTransportFailureIsNotAnHttpError)
{
    // Listening and then closing yields a local port with no listener, so the client's connection
    // attempt is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    MysaClient client(store, prefs, clock, loopbackConfig(port));
    const Outcome out = signIn(client, "ann@example.com", "pw");
    EXPECT_EQ(transportCode(out), QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(out.description().isEmpty());
    // A refused connection has no HTTP status, so no "failed HTTP" diagnostic is written.
    EXPECT_TRUE(diagnostics.lines().isEmpty());
}

// A server that takes the request and never answers: the user reads that
// the request timed out, not Qt's "Operation canceled".
TEST_F(MysaClientTest, aRequestOverItsTimeLimitSaysItTimedOut)
{
    // Nothing ever takes the pending connection or answers it, so the request hangs until the
    // client's 300 ms limit.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    MysaClient::Config config = loopbackConfig(silent.serverPort());
    config.requestTimeout = std::chrono::milliseconds(300);
    MysaClient client(store, prefs, clock, config);
    const Outcome out = signIn(client, "ann@example.com", "pw");
    EXPECT_EQ(transportCode(out), QNetworkReply::TimeoutError);
    EXPECT_EQ(out.description(), QStringLiteral("The request timed out."));
}

TEST_F(MysaClientTest, deviceApiFailures)
{
    FakeCloud cloud(cloudConfig());
    auto client = makeClient(cloud);
    ASSERT_FALSE(signIn(*client, "ann@example.com", "correct horse").failure);

    struct Case
    {
        const char *name;
        QJsonArray script;
        QString description;
    };
    // "both fail" answers /devices/state with 500 at once but holds /devices, and the later
    // /devices 503 is still what gets reported. A held /devices/state alongside a failing /devices
    // shows that the fetch ends without waiting for states. The 5 × 1024 × 1024-byte body is over
    // the client's size limit for an answer.
    const Case cases[] = {
        {"devices 401",
         {QJsonObject{{"match", "/devices"}, {"status", 401}}},
         "API error: GET /devices failed (HTTP 401)"},
        {"states 500",
         {QJsonObject{{"match", "/devices/state"}, {"status", 500}}},
         "API error: GET /devices/state failed (HTTP 500)"},
        {"both fail: devices decides",
         {QJsonObject{{"match", "/devices/state"}, {"status", 500}},
          QJsonObject{{"match", "/devices"}, {"status", 503}, {"hold", true}}},
         "API error: GET /devices failed (HTTP 503)"},
        {"devices fails while states is held: states abandoned",
         {QJsonObject{{"match", "/devices/state"}, {"hold", true}},
          QJsonObject{{"match", "/devices"}, {"status", 401}}},
         "API error: GET /devices failed (HTTP 401)"},
        {"devices unusable",
         {QJsonObject{{"match", "/devices"}, {"body", "{\"DevicesObj\":[]}"}}},
         "Parse error: Could not parse devices list"},
        {"states unusable",
         {QJsonObject{{"match", "/devices/state"}, {"body", "null"}}},
         "Parse error: Could not parse device states"},
        {"answer too large",
         {QJsonObject{{"match", "/devices"},
                      {"bodyRepeat", QJsonObject{{"text", "x"}, {"count", 5 * 1024 * 1024}}}}},
         "The server's answer is too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cloud.script(c.script);
        const qsizetype before = cloud.requests().size();
        Outcome out;
        startFetch(*client, out);
        // A held answer is let go once both requests are in.
        waitFor([&] { return out.done || cloud.requests().size() >= before + 2; });
        cloud.release();
        ASSERT_TRUE(waitFor([&] { return out.done; }));
        QCoreApplication::processEvents();
        // The processEvents call above gives a duplicate completion the chance to run before the
        // count is checked.
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.description(), c.description);
        // A failed fetch hands back no partial device list.
        EXPECT_TRUE(out.devices.isEmpty());
        EXPECT_TRUE(client->isAuthenticated()) << "a failed fetch changes no state";
        // A fetch that fails on "devices" drops its "devices/state" request, but
        // one already sent still reaches the cloud, maybe late: let it land
        // before the next case's script, or it takes that script's answer.
        waitFor([&] { return cloud.requests().size() >= before + 2; });
    }
}

TEST_F(MysaClientTest, theTwoDeviceRequestsAreInFlightTogether)
{
    FakeCloud cloud(cloudConfig());
    auto client = makeClient(cloud);
    ASSERT_FALSE(signIn(*client, "ann@example.com", "correct horse").failure);

    // Both answers are held: the fake sees both requests before answering either.
    cloud.script({QJsonObject{{"match", "/devices"},
                              {"hold", true},
                              {"body", "{\"DevicesObj\":{\"aa\":{\"Name\":\"A\"}}}"}},
                  QJsonObject{{"match", "/devices/state"},
                              {"hold", true},
                              {"body",
                               "{\"DeviceStatesObj\":{\"aa\":{\"CorrectedTemp\":-1,"
                               "\"SensorTemp\":{\"v\":25}}}}"}}});
    Outcome out;
    startFetch(*client, out);
    ASSERT_TRUE(waitFor([&] {
        const QStringList names = cloud.requestNames();
        return names.contains("/devices") && names.contains("/devices/state");
    }));
    // Neither answer has been released, so the callback cannot have run; both requests being seen
    // proves they were sent together rather than one after the other.
    EXPECT_FALSE(out.done);
    cloud.release();
    ASSERT_TRUE(waitFor([&] { return out.done; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(out.calls, 1);
    ASSERT_FALSE(out.failure);
    ASSERT_EQ(out.devices.size(), 1);
    // CorrectedTemp -1 is passed over for SensorTemp 25, which gives 25 × 1.8 + 32 = 77.
    EXPECT_DOUBLE_EQ(out.devices[0].tempF, 77);
}

TEST_F(MysaClientTest, refreshOutcomes)
{
    FakeCloud cloud(cloudConfig());
    auto client = makeClient(cloud);
    ASSERT_FALSE(signIn(*client, "ann@example.com", "correct horse").failure);
    const QString idToken = stored("mysaIdToken"), refreshToken = stored("mysaRefreshToken");
    clock.setNow(start.addSecs(4000)); // past the expiry

    struct Case
    {
        const char *name;
        QJsonObject answer;
        QString description;
    };
    const Case cases[] = {
        {"no IdToken",
         {{"match", "InitiateAuth"}, {"body", "{\"AuthenticationResult\":{\"ExpiresIn\":3600}}"}},
         "Token refresh failed"},
        {"no lifetime",
         {{"match", "InitiateAuth"}, {"body", "{\"AuthenticationResult\":{\"IdToken\":\"id.n\"}}"}},
         "Token refresh failed"},
        {"refused",
         {{"match", "InitiateAuth"},
          {"status", 400},
          {"body", "{\"__type\":\"NotAuthorizedException\",\"message\":\"Refresh Token has expired\"}"}},
         "NotAuthorizedException: Refresh Token has expired"},
    };
    // Each failed refresh fails the fetch but keeps the old tokens and expiry and stays signed in,
    // so a later fetch can try again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cloud.script({c.answer});
        const Outcome out = fetch(*client);
        EXPECT_EQ(out.description(), c.description);
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_EQ(stored("mysaIdToken"), idToken);
        EXPECT_EQ(stored("mysaRefreshToken"), refreshToken);
        EXPECT_EQ(prefs.value("mysaTokenExpiry").toDateTime(), start.addSecs(3600));
    }

    // A renewed refresh token replaces the old one.
    cloud.script({QJsonObject{{"match", "InitiateAuth"},
                              {"body",
                               "{\"AuthenticationResult\":{\"IdToken\":\"id.new\","
                               "\"RefreshToken\":\"refresh.new\",\"ExpiresIn\":60}}"}}});
    // The renewed lifetime is 60 s and the clock stands at start + 4000 s, so the stored expiry
    // becomes start + 4060 s.
    const Outcome renewed = fetch(*client);
    EXPECT_EQ(renewed.description(), "API error: GET /devices failed (HTTP 401)"); // unknown to the fake
    EXPECT_EQ(stored("mysaIdToken"), "id.new");
    EXPECT_EQ(stored("mysaRefreshToken"), "refresh.new");
    EXPECT_EQ(prefs.value("mysaTokenExpiry").toDateTime(), start.addSecs(4060));
}

TEST_F(MysaClientTest, storedSignInWithoutExpiryOrRefreshToken)
{
    FakeCloud cloud(cloudConfig());
    {
        auto client = makeClient(cloud);
        // The block destroys the first client before the second is built from what it persisted.
        ASSERT_FALSE(signIn(*client, "ann@example.com", "correct horse").failure);
    }
    // Preferences cleared: the refresh token is held without an expiry. The
    // client treats it as expired and refreshes instead of failing forever.
    prefs.remove("mysaTokenExpiry");
    auto client = makeClient(cloud);
    EXPECT_TRUE(client->isAuthenticated());
    qsizetype before = cloud.requests().size();
    const Outcome out = fetch(*client);
    ASSERT_FALSE(out.failure) << out.description().toStdString();
    EXPECT_EQ(cloud.requestNames().mid(before), QStringList({"InitiateAuth", "/devices", "/devices/state"}));
    EXPECT_TRUE(prefs.contains("mysaTokenExpiry"));

    // An expiry without a refresh token.
    store.remove(service, "mysaRefreshToken");
    // The clock never moved before this, so the refresh above set the expiry to start + 3600 s;
    // 7200 s is past it.
    clock.setNow(start.addSecs(7200));
    auto orphan = makeClient(cloud);
    // An expiry without a refresh token does not count as signed in.
    EXPECT_FALSE(orphan->isAuthenticated());
    // With an id token still stored, the fetch reports the absent refresh token rather than "Not
    // authenticated".
    EXPECT_EQ(fetch(*orphan).description(), "No refresh token");

    // Nothing at all.
    store.remove(service, "mysaIdToken");
    prefs.remove("mysaTokenExpiry");
    auto nobody = makeClient(cloud);
    EXPECT_EQ(fetch(*nobody).description(), "Not authenticated");
}

TEST_F(MysaClientTest, signOutForgetsEverythingAndWinsOverLateAnswers)
{
    FakeCloud cloud(cloudConfig());
    auto client = makeClient(cloud);
    ASSERT_FALSE(signIn(*client, "ann@example.com", "correct horse").failure);
    // A stray value under the old preferences key, which sign-out must also remove.
    prefs.setValue("mysaIdToken", "left over");

    // A refresh in flight when the user signs out.
    clock.setNow(start.addSecs(4000));
    cloud.script({QJsonObject{{"match", "InitiateAuth"},
                              {"hold", true},
                              {"body",
                               "{\"AuthenticationResult\":{\"IdToken\":\"id.late\","
                               "\"RefreshToken\":\"refresh.late\",\"ExpiresIn\":3600}}"}}});
    Outcome out;
    startFetch(*client, out);
    // Waits until the held refresh has reached the fake, so the sign-out lands while it is in
    // flight.
    ASSERT_TRUE(waitFor([&] { return cloud.requestNames().last() == "InitiateAuth"; }));
    QSignalSpy authSpy(client.get(), &MysaClient::isAuthenticatedChanged);
    client->signOut();
    EXPECT_FALSE(client->isAuthenticated());
    EXPECT_EQ(client->statusMessage(), "");
    EXPECT_EQ(authSpy.count(), 1);
    EXPECT_EQ(store.size(), 0);
    EXPECT_FALSE(prefs.contains("mysaTokenExpiry"));
    EXPECT_FALSE(prefs.contains("mysaIdToken"));

    cloud.release();
    ASSERT_TRUE(waitFor([&] { return out.done; }));
    // Once released, the late refresh answer is dropped: the fetch ends as not authenticated and
    // nothing is stored again.
    EXPECT_EQ(out.description(), "Not authenticated");
    EXPECT_EQ(store.size(), 0) << "a late refresh stored tokens again";
    EXPECT_FALSE(client->isAuthenticated());

    // Sign-out followed by a fetch.
    EXPECT_EQ(fetch(*client).description(), "Not authenticated");
}

TEST_F(MysaClientTest, aSecondSignInWhileOneRunsIsRefused)
{
    FakeCloud cloud(cloudConfig());
    auto client = makeClient(cloud);
    // The held answer is "{}", so once it is released the first sign-in fails on shape, which ends
    // it and lets a new attempt start.
    cloud.script({QJsonObject{{"match", "InitiateAuth"}, {"hold", true}, {"body", "{}"}}});
    Outcome first;
    client->signIn("ann@example.com", "correct horse", [&first](const std::optional<MysaFailure> &f) {
        ++first.calls;
        first.done = true;
        first.failure = f;
    });
    // The second attempt is refused while the first is pending, yet its callback is still
    // deferred, as the helper checks.
    const Outcome second = signIn(*client, "ann@example.com", "correct horse");
    EXPECT_EQ(second.description(), "A sign-in is already running");
    EXPECT_FALSE(first.done);
    // The request has to be recorded before release so that the hold has something to let go.
    ASSERT_TRUE(waitFor([&] { return !cloud.requests().isEmpty(); }));
    cloud.release();
    ASSERT_TRUE(waitFor([&] { return first.done; }));
    EXPECT_EQ(first.description(), "Unexpected response from InitiateAuth");
    // Once it has ended another attempt runs.
    EXPECT_FALSE(signIn(*client, "ann@example.com", "correct horse").failure);
}

TEST_F(MysaClientTest, legacyTokensMoveIntoTheCredentialStore)
{
    prefs.setValue("mysaIdToken", "id.legacy");
    prefs.setValue("mysaRefreshToken", "refresh.legacy");
    {
        // With the store unavailable the client still signs in from the legacy preference values.
        store.setAvailable(false);
        MysaClient client(store, prefs, clock);
        EXPECT_TRUE(client.isAuthenticated());
        // The store did not take them: the old keys stay for the next start.
        EXPECT_TRUE(prefs.contains("mysaIdToken"));
        EXPECT_TRUE(prefs.contains("mysaRefreshToken"));
        // The store being unavailable is said once, not once per token.
        EXPECT_EQ(diagnostics.lines().filter("[Mysa] Credential store unavailable").size(), 1);
        store.setAvailable(true);
    }
    MysaClient client(store, prefs, clock);
    EXPECT_TRUE(client.isAuthenticated());
    EXPECT_EQ(client.statusMessage(), "Signed in");
    EXPECT_EQ(stored("mysaIdToken"), "id.legacy");
    EXPECT_EQ(stored("mysaRefreshToken"), "refresh.legacy");
    // The legacy keys go only once the store has accepted the tokens.
    EXPECT_FALSE(prefs.contains("mysaIdToken"));
    EXPECT_FALSE(prefs.contains("mysaRefreshToken"));
    // Both legacy tokens contain "legacy", so no diagnostic line may contain that word.
    for (const QString &line : diagnostics.lines())
        EXPECT_FALSE(line.contains("legacy")) << "a token reached the log";
}

TEST_F(MysaClientTest, passwordEntryAndItsMove)
{
    MysaClient client(store, prefs, clock);
    struct Case
    {
        const char *name;
        std::optional<QString> legacy;
        std::optional<QString> inStore;
        bool available;
        QString shown;
        QString storedAfter;
        bool legacyKept;
    };
    // Columns: legacy preference, store entry, store reachable during storedPassword(), text
    // returned, store content afterwards and whether the legacy key survives. Reading moves a
    // legacy password into the store and deletes the preference, the store wins when both exist,
    // and an unreachable store returns the legacy value while keeping it.
    const Case cases[] = {
        {"nothing anywhere", {}, {}, true, "", "", false},
        {"only stored", {}, "s3cret", true, "s3cret", "s3cret", false},
        {"legacy moves", "old", {}, true, "old", "old", false},
        {"store wins over legacy", "old", "new", true, "new", "new", false},
        {"store unreachable keeps legacy", "old", {}, false, "old", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.remove(service, "mysaPassword");
        prefs.remove("mysaPassword");
        if (c.legacy)
            prefs.setValue("mysaPassword", *c.legacy);
        if (c.inStore)
            store.write(service, "mysaPassword", *c.inStore);
        store.setAvailable(c.available);
        EXPECT_EQ(client.storedPassword(), c.shown);
        // Availability comes back before checking, so stored() reads what storedPassword()
        // actually left behind.
        store.setAvailable(true);
        EXPECT_EQ(stored("mysaPassword"), c.storedAfter);
        EXPECT_EQ(prefs.contains("mysaPassword"), c.legacyKept);
    }
    EXPECT_TRUE(client.storePassword("pw"));
    EXPECT_EQ(stored("mysaPassword"), "pw");
    prefs.setValue("mysaPassword", "left over");
    // Deleting clears the legacy preference as well as the store entry.
    client.deleteStoredPassword();
    EXPECT_FALSE(store.contains(service, "mysaPassword"));
    EXPECT_FALSE(prefs.contains("mysaPassword"));
}

TEST(MysaClientParseTest, deviceAnswers)
{
    const QByteArray devices = R"({"DevicesObj":{
        "aa0000000001":{"Name":"Corrected"},
        "aa0000000002":{"Name":"Minus one"},
        "aa0000000003":{"Name":"Wrapped minus one"},
        "aa0000000004":{"Name":"Nothing"},
        "aa0000000005":{"Name":"No state"},
        "aa0000000006":{"Nom":"No name"},
        "aa0000000007":"not an object",
        "living-room":{"Name":"Not hex"},
        "0123456789abcdef":{"Name":"Long"}}})";
    const QByteArray states = R"({"DeviceStatesObj":{
        "aa0000000001":{"CorrectedTemp":21,"SensorTemp":30,"Humidity":{"v":45.5}},
        "aa0000000002":{"CorrectedTemp":-1,"SensorTemp":{"v":22}},
        "aa0000000003":{"CorrectedTemp":{"v":-1},"SensorTemp":23,"Humidity":-1},
        "aa0000000004":{"CorrectedTemp":"20","Humidity":true},
        "aa0000000006":{"CorrectedTemp":1},
        "aa0000000007":{"CorrectedTemp":1},
        "living-room":{"CorrectedTemp":0},
        "0123456789abcdef":{"CorrectedTemp":100}}})";
    const auto parsed = MysaClient::parseResponse(devices, states);
    ASSERT_TRUE(std::holds_alternative<QList<MysaDeviceState>>(parsed));
    QHash<QString, MysaDeviceState> byName;
    for (const auto &d : std::get<QList<MysaDeviceState>>(parsed))
        byName.insert(d.name, d);
    // Nine devices in, six out: "No state" has no state entry, "No name" has no Name, and one
    // entry is not an object.
    EXPECT_EQ(byName.size(), 6);

    struct Case
    {
        const char *name;
        double tempF;
        double humidity;
    };
    // With C × 1.8 + 32: 21 gives 69.8; a CorrectedTemp of -1, bare or wrapped, falls back to
    // SensorTemp, so 22 gives 71.6 and 23 gives 73.4; a text CorrectedTemp with no SensorTemp
    // gives 32, as do 0 and "Not hex"; 100 gives 212. Humidity of -1 or a boolean reads as 0.
    const Case cases[] = {
        {"Corrected", 69.8, 45.5}, {"Minus one", 71.6, 0}, {"Wrapped minus one", 73.4, 0},
        {"Nothing", 32, 0},        {"Not hex", 32, 0},     {"Long", 212, 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(byName.contains(c.name)) << c.name;
        EXPECT_DOUBLE_EQ(byName[c.name].tempF, c.tempF) << c.name;
        EXPECT_DOUBLE_EQ(byName[c.name].humidity, c.humidity) << c.name;
    }
    // A 16-digit hex id keeps only its first 12 digits.
    EXPECT_EQ(byName["Long"].id, *Uuids::parse("00000000-0000-0000-0000-0123456789AB"));
    // A non-hex id gets the same name-based identity at every fetch.
    const QUuid notHex = byName["Not hex"].id;
    // A non-hex id gets a SHA-1 name-based UUID, so the same id always maps to the same UUID and a
    // different id to a different one.
    EXPECT_EQ(notHex.version(), QUuid::Sha1);
    EXPECT_EQ(MysaClient::uuidFor("living-room"), notHex);
    EXPECT_NE(MysaClient::uuidFor("kitchen"), notHex);

    // Empty objects are a valid answer with zero devices, not a parse error.
    const auto empty = MysaClient::parseResponse(R"({"DevicesObj":{}})", R"({"DeviceStatesObj":{}})");
    EXPECT_TRUE(std::get<QList<MysaDeviceState>>(empty).isEmpty());

    struct Bad
    {
        QByteArray devices, states;
        const char *description;
    };
    // Each row breaks one side only: a top-level array, a null DevicesObj, an empty states body or
    // DeviceStatesObj given as an array.
    const Bad bad[] = {
        {"[]", R"({"DeviceStatesObj":{}})", "Parse error: Could not parse devices list"},
        {R"({"DevicesObj":null})", R"({"DeviceStatesObj":{}})", "Parse error: Could not parse devices list"},
        {R"({"DevicesObj":{}})", "", "Parse error: Could not parse device states"},
        {R"({"DevicesObj":{}})", R"({"DeviceStatesObj":[1]})", "Parse error: Could not parse device states"},
    };
    for (const Bad &b : bad) {
        const auto result = MysaClient::parseResponse(b.devices, b.states);
        ASSERT_TRUE(std::holds_alternative<MysaError>(result)) << b.description;
        EXPECT_EQ(std::get<MysaError>(result).description(), b.description);
    }
}
