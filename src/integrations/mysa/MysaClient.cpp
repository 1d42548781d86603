/*
 * Talks to the identity provider and the device API over HTTP: SRP password sign-in, token
 * refresh, and a device listing that joins two GET answers. Each request goes through send, which
 * bounds its time and size and turns the reply into an Answer; cognitoPost and apiGet then map
 * that Answer to a failure or a body. Tokens are held in members and in the credential store, and
 * the expiry in the preferences. restoreSignIn reads them back at construction and retries every
 * minute while the store is unavailable. m_generation, bumped by signOut, lets callbacks that
 * return after a sign-out report "not authenticated" instead of saving or delivering results.
 */
#include "integrations/mysa/MysaClient.h"

#include "integrations/mysa/CognitoSRPSession.h"
#include "platform/Diagnostics.h"
#include "platform/SettingsKeys.h"
#include "platform/Uuids.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <cmath>
#include <memory>
#include <utility>

QString MysaClient::credentialService()
{
    // Every credential-store read, write and removal in this file uses this service name.
    return QStringLiteral("org.kestrune.mysa");
}

namespace {

// The credential store's account names: the settings keys under which
// earlier installations kept the same secrets.
const QString &idTokenAccount = SettingsKeys::mysaIdToken;
const QString &refreshTokenAccount = SettingsKeys::mysaRefreshToken;
const QString &passwordAccount = SettingsKeys::mysaPassword;
// The expiry lives in the preferences under this key, while the tokens and the password go to the
// credential store.
const QString &expiryKey = SettingsKeys::mysaTokenExpiry;
// A token counts as due once now is within 120 s of its expiry: with an expiry of 10:00:00, a call
// at 09:58:01 refreshes and a call at 09:58:00 does not.
constexpr qint64 refreshMarginSeconds = 120;
constexpr qsizetype diagnosticBodyChars = 1000;

MysaError notAuthenticated()
{
    return MysaError::authFailed(QStringLiteral("Not authenticated"));
}

std::optional<QJsonObject> jsonObject(const QByteArray &data)
{
    // Malformed JSON and a top level that is an array or scalar both give nothing.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A JSON number without a fractional part, within what a lifetime can be.
std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // Only finite whole numbers up to 1e12 in size pass: 3600.0 gives 3600, while 3600.5, NaN and
    // 1e13 give nothing. The bound keeps the qint64 cast in range.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e12)
        return std::nullopt;
    return qint64(d);
}

std::optional<QString> text(const QJsonObject &object, const char *key)
{
    // Only string values count; a number under the key is not converted.
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

using Tokens = MysaClient::CognitoTokens;

// The error body for the diagnostic line: UTF-8 or "<no body>", on one line,
// cut to a readable length.
QString bodyForDiagnostics(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(body);
    // Bytes that are not valid UTF-8 are replaced by "<no body>"; an empty body gives empty text.
    if (decoder.hasError())
        return QStringLiteral("<no body>");
    // The length is taken before the cut, so a 1500-character body logs its first 1000 characters
    // followed by "… (1500 characters)". Escaping happens after the cut, so the logged text can
    // run longer than 1000.
    const qsizetype total = text.size();
    if (total > diagnosticBodyChars)
        text.truncate(diagnosticBodyChars);
    text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    if (total > diagnosticBodyChars)
        text += QStringLiteral("… (%1 characters)").arg(total);
    return text;
}

} // namespace

MysaClient::CognitoTokens MysaClient::authenticationResult(const QByteArray &answer)
{
    // A body that is not a JSON object, or that lacks AuthenticationResult, gives an empty object,
    // so all three parts come back empty; each missing part is empty on its own.
    const QJsonObject result =
        jsonObject(answer).value_or(QJsonObject()).value("AuthenticationResult").toObject();
    return {text(result, "IdToken"), text(result, "RefreshToken"), wholeNumber(result.value("ExpiresIn"))};
}

std::optional<QJsonObject> MysaClient::passwordVerifierParameters(const QByteArray &answer)
{
    const auto object = jsonObject(answer);
    // Only an object whose ChallengeName is exactly "PASSWORD_VERIFIER" and whose
    // ChallengeParameters is an object passes.
    if (!object || object->value("ChallengeName") != QJsonValue("PASSWORD_VERIFIER")
        || !object->value("ChallengeParameters").isObject())
        return std::nullopt;
    return object->value("ChallengeParameters").toObject();
}

MysaError MysaClient::cognitoFailure(const QString &target, int status, const QByteArray &body)
{
    // The full body goes to the log; only the type and message reach the user.
    Diagnostics::log(
        LogArea::Mysa,
        QStringLiteral("%1 failed HTTP %2: %3").arg(target).arg(status).arg(bodyForDiagnostics(body)));
    const QJsonObject error = jsonObject(body).value_or(QJsonObject());
    const QString type = text(error, "__type").value_or(QString());
    // "message" is tried first, then "Message".
    QString message = text(error, "message").value_or(text(error, "Message").value_or(QString()));
    // An empty message would leave the user with a blank error.
    if (message.isEmpty())
        message = QStringLiteral("Cognito error (HTTP %1)").arg(status);
    // With __type "X" and message "Y" the user reads "X: Y"; an empty 400 body gives "Cognito
    // error (HTTP 400)".
    if (!type.isEmpty())
        message = type + QStringLiteral(": ") + message;
    return MysaError::authFailed(message);
}

struct MysaClient::Answer
{
    // Set when no HTTP answer was received; status and body are then left at their defaults.
    std::optional<MysaTransportError> transport;
    int status = 0; // 0: not an HTTP answer
    QByteArray body;
};

// The two device requests of one fetch, in flight together.
struct MysaClient::Fetch
{
    DevicesCompletion done;
    quint64 generation = 0;
    // Set by the first finish, so done runs once and late answers are ignored.
    bool finished = false;
    // Holds the devices body only after that request succeeded.
    std::optional<QByteArray> devices;
    // Set even when the states request failed; the failure is kept in statesFailure.
    bool statesAnswered = false;
    std::optional<MysaFailure> statesFailure;
    QByteArray states;
    // Becomes null when the reply object is deleted, so finish aborts only a states request that
    // still exists.
    QPointer<QNetworkReply> statesReply;
};

MysaClient::MysaClient(CredentialStore &credentials, Preferences &preferences, Scheduler &scheduler,
                       Config config, QObject *parent)
    : QObject(parent)
    , m_credentials(credentials)
    , m_preferences(preferences)
    , m_scheduler(scheduler)
    , m_config(std::move(config))
    , m_network(new QNetworkAccessManager(this))
{
    // true means the store answered, whether or not it held tokens; only an unavailable store
    // starts the retry.
    if (restoreSignIn())
        return;
    // A locked or unreachable store is not a signed-out user: the sign-in
    // waits behind it and comes back once the store answers, unless the
    // user signs in or out meanwhile.
    m_restoreRetry = m_scheduler.schedule(std::chrono::minutes(1), true, [this] {
        // Still unavailable: this run ends and the retry stays in place.
        if (!restoreSignIn())
            return;
        // The store has answered, so the handle is dropped here, as in saveTokens and signOut.
        m_restoreRetry.reset();
        // Announced only when a refresh token was found; a store that answered empty stays silent.
        if (m_isAuthenticated) {
            Diagnostics::log(LogArea::Mysa, QStringLiteral("Sign-in restored from the credential store"));
            emit signInRestored();
        }
    });
}

bool MysaClient::restoreSignIn()
{
    bool answered = true;
    // Both reads run even when the first finds the store unavailable, so each may still fall back
    // to the preferences.
    m_idToken = restoreToken(idTokenAccount, &answered);
    m_refreshToken = restoreToken(refreshTokenAccount, &answered);
    const QVariant expiry = m_preferences.value(expiryKey);
    // Only a valid QDateTime is taken; anything else leaves the current expiry as it is.
    if (expiry.metaType().id() == QMetaType::QDateTime && expiry.toDateTime().isValid())
        m_tokenExpiry = expiry.toDateTime();
    // Being signed in rests on the refresh token alone; a missing id token is obtained by the next
    // refresh.
    if (m_refreshToken) {
        setAuthenticated(true);
        setStatusMessage(QStringLiteral("Signed in"));
    }
    return answered;
}

MysaClient::~MysaClient() = default;

std::optional<QString> MysaClient::restoreToken(const QString &account, bool *answered)
{
    const CredentialStore::ReadResult stored = m_credentials.read(credentialService(), account);
    // An Ok status with an empty secret falls through to the preferences like a missing entry.
    if (stored.status == CredentialStore::Status::Ok && !stored.secret.isEmpty())
        return stored.secret;
    if (stored.status == CredentialStore::Status::Unavailable)
        *answered = false;
    // Said once, not once per token.
    if (stored.status == CredentialStore::Status::Unavailable && !std::exchange(m_toldStoreUnavailable, true))
        Diagnostics::log(LogArea::Mysa, QStringLiteral("Credential store unavailable: ") + stored.error);

    // Earlier installations kept the token in the preferences under the same name.
    const QVariant legacy = m_preferences.value(account);
    // The preferences are consulted even when the store is unavailable, so a legacy token still
    // restores the sign-in.
    if (legacy.metaType().id() != QMetaType::QString || legacy.toString().isEmpty())
        return std::nullopt;
    const QString token = legacy.toString();
    QString error;
    // The preference is removed only after the store accepted the token; on failure it stays, and
    // the token is still returned.
    if (m_credentials.write(credentialService(), account, token, &error) == CredentialStore::Status::Ok)
        (void)m_preferences.remove(account); // a failure is logged there; the next start tries again
    else
        Diagnostics::log(
            LogArea::Mysa,
            QStringLiteral("Could not move %1 into the credential store: %2").arg(account, error));
    return token;
}

void MysaClient::setAuthenticated(bool authenticated)
{
    // Signals fire only on a real change, so repeated calls with the same state are silent.
    if (m_isAuthenticated == authenticated)
        return;
    m_isAuthenticated = authenticated;
    emit isAuthenticatedChanged(authenticated);
}

void MysaClient::setStatusMessage(const QString &message)
{
    if (m_statusMessage == message)
        return;
    m_statusMessage = message;
    emit statusMessageChanged(message);
}

void MysaClient::later(std::function<void()> task)
{
    // Queued, so the task runs on a later turn of the event loop and never inside the call that
    // asked for it.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

QNetworkReply *MysaClient::send(QNetworkReply *reply, std::function<void(const Answer &)> handler)
{
    // Bounds the whole exchange. Qt reports its own abort as "Operation
    // canceled": the flag lets the user read that the request timed out.
    auto timedOut = std::make_shared<bool>(false);
    // The timer's context is the reply, so it cannot fire after the reply has been deleted.
    QTimer::singleShot(m_config.requestTimeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    // The flags are shared because three separate lambdas read them after send returns.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, tooLarge](qint64 received, qint64 total) {
        // total can be -1 when the size is unknown; received still catches an oversized answer as
        // it arrives.
        if (!*tooLarge && (received > maxAnswerBytes || total > maxAnswerBytes)) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, timedOut, handler = std::move(handler)] {
        // Deleted only after the handler returns, so the handler can still read it; a QPointer to
        // it becomes null later.
        reply->deleteLater();
        Answer answer;
        const QNetworkReply::NetworkError error = reply->error();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Both limits end in the same abort, so these flags, checked first, tell which one caused
        // it.
        if (*tooLarge) {
            answer.transport = MysaTransportError{QNetworkReply::UnknownContentError,
                                                  QStringLiteral("The server's answer is too large")};
        } else if (*timedOut) {
            answer.transport =
                MysaTransportError{QNetworkReply::TimeoutError, QStringLiteral("The request timed out.")};
        } else if (error != QNetworkReply::NoError && (!status.isValid() || int(error) < 200)) {
            // No complete HTTP answer: connection, time-out, TLS or proxy failure.
            answer.transport = MysaTransportError{error, reply->errorString()};
        } else {
            // A reply with no status attribute and no error leaves status 0, which the callers
            // treat as a failed HTTP answer.
            answer.status = status.isValid() ? status.toInt() : 0;
            answer.body = reply->readAll();
        }
        handler(answer);
    });
    return reply;
}

void MysaClient::cognitoPost(const QString &target, const QJsonObject &body, BodyHandler handler)
{
    QNetworkRequest request(m_config.cognitoURL);
    // The identity provider's JSON protocol names the operation in X-Amz-Target, e.g.
    // "InitiateAuth".
    request.setRawHeader("Content-Type", "application/x-amz-json-1.1");
    request.setRawHeader("X-Amz-Target", "AWSCognitoIdentityProviderService." + target.toUtf8());
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    send(m_network->post(request, payload), [target, handler = std::move(handler)](const Answer &a) {
        if (a.transport)
            return handler(*a.transport, {});
        if (a.status == 200)
            return handler(std::nullopt, a.body);
        // Every status other than 200, including 0, becomes an error built from the body.
        handler(cognitoFailure(target, a.status, a.body), {});
    });
}

QNetworkReply *MysaClient::apiGet(const QString &path, const QString &token, BodyHandler handler)
{
    QUrl url = m_config.mysaBaseURL;
    QString basePath = url.path();
    // Trailing slashes are trimmed, so a base path "/api/" and "devices" give "/api/devices".
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + QLatin1Char('/') + path);
    QNetworkRequest request(url);
    // The token is sent as the whole header value, with no scheme prefix.
    request.setRawHeader("authorization", token.toUtf8());
    request.setRawHeader("user-agent", "okhttp/4.11.0");
    request.setRawHeader("accept", "application/json");
    // The reply is returned so a caller can abort it, as startDeviceRequests does for the states
    // request.
    return send(m_network->get(request), [path, handler = std::move(handler)](const Answer &a) {
        if (a.transport)
            return handler(*a.transport, {});
        if (a.status != 200)
            return handler(
                MysaError::apiFailed(QStringLiteral("GET /%1 failed (HTTP %2)").arg(path).arg(a.status)), {});
        handler(std::nullopt, a.body);
    });
}

void MysaClient::signIn(const QString &email, const QString &password, Completion done)
{
    // Only one sign-in at a time; the refusal is still delivered through the event loop.
    if (m_signInRunning) {
        later([done] { done(MysaError::authFailed(QStringLiteral("A sign-in is already running"))); });
        return;
    }
    auto created = CognitoSRPSession::create();
    if (auto *error = std::get_if<CognitoSRPError>(&created)) {
        later([done, e = *error] { done(e); });
        return;
    }
    // The session is move-only and the handler must be copyable, so it is shared; the shared
    // pointer keeps it alive until the outer callback is gone.
    auto session = std::make_shared<CognitoSRPSession>(std::get<CognitoSRPSession>(std::move(created)));
    m_signInRunning = true;
    const quint64 generation = m_generation;
    // The running flag is cleared before done, so done may start a new sign-in.
    auto finish = [this, done](const std::optional<MysaFailure> &failure) {
        m_signInRunning = false;
        done(failure);
    };

    const QJsonObject initiate{
        {"AuthFlow", "USER_SRP_AUTH"},
        {"ClientId", m_config.appClientId},
        {"AuthParameters", QJsonObject{{"USERNAME", email}, {"SRP_A", session->srpAHex()}}}};
    cognitoPost(
        QStringLiteral("InitiateAuth"), initiate,
        [this, session, password, generation, finish](const std::optional<MysaFailure> &failure,
                                                      const QByteArray &body) {
            if (failure)
                return finish(failure);
            const auto parameters = passwordVerifierParameters(body);
            if (!parameters)
                return finish(MysaError::authFailed(QStringLiteral("Unexpected response from InitiateAuth")));
            // Checked after the first round trip: a sign-out meanwhile ends the attempt before the
            // password proof is built.
            if (generation != m_generation)
                return finish(notAuthenticated());

            const auto computed =
                session->computeResponse(*parameters, password, m_config.userPoolId, m_scheduler.now());
            if (const auto *error = std::get_if<CognitoSRPError>(&computed))
                return finish(*error);
            QJsonObject responses;
            const auto &map = std::get<CognitoSRPSession::Responses>(computed);
            // The map's order has no meaning here; QJsonObject keeps its own.
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                responses.insert(it.key(), it.value());

            const QJsonObject respond{{"ChallengeName", "PASSWORD_VERIFIER"},
                                      {"ClientId", m_config.appClientId},
                                      {"ChallengeResponses", responses}};
            cognitoPost(QStringLiteral("RespondToAuthChallenge"), respond,
                        [this, generation, finish](const std::optional<MysaFailure> &failure,
                                                   const QByteArray &body) {
                            if (failure)
                                return finish(failure);
                            const Tokens tokens = authenticationResult(body);
                            // A sign-in needs all three parts; a refresh needs only the id token
                            // and lifetime.
                            if (!tokens.idToken || !tokens.refreshToken || !tokens.expiresIn)
                                return finish(MysaError::authFailed(
                                    QStringLiteral("Unexpected response from auth server")));
                            // A sign-out during the second round trip keeps the new tokens from
                            // being saved.
                            if (generation != m_generation)
                                return finish(notAuthenticated());
                            saveTokens(*tokens.idToken, *tokens.refreshToken, *tokens.expiresIn);
                            finish(std::nullopt);
                        });
        });
}

void MysaClient::saveTokens(const QString &idToken, const QString &refreshToken, qint64 expiresIn)
{
    m_idToken = idToken;
    m_refreshToken = refreshToken;
    // An ExpiresIn of 3600 sets the expiry one hour ahead, so refreshIfNeeded refreshes from 58
    // minutes on.
    m_tokenExpiry = m_scheduler.now().addSecs(expiresIn);
    m_restoreRetry.reset(); // a new sign-in supersedes the one that waited
    setAuthenticated(true);
    setStatusMessage(QStringLiteral("Signed in"));

    for (const auto &[account, secret] :
         {std::pair{idTokenAccount, idToken}, std::pair{refreshTokenAccount, refreshToken}}) {
        QString error;
        // A failed write is only logged; the tokens stay in memory for this run.
        if (m_credentials.write(credentialService(), account, secret, &error) != CredentialStore::Status::Ok)
            Diagnostics::log(LogArea::Mysa, QStringLiteral("Could not store %1: %2").arg(account, error));
    }
    // A failure is logged there; without the expiry the token is refreshed sooner.
    (void)m_preferences.setValue(expiryKey, *m_tokenExpiry);
}

void MysaClient::signOut()
{
    // Bumped first, so every callback already in flight sees the mismatch.
    ++m_generation;
    m_restoreRetry.reset();
    m_idToken.reset();
    m_refreshToken.reset();
    m_tokenExpiry.reset();
    setAuthenticated(false);
    setStatusMessage(QString());

    for (const QString &account : {idTokenAccount, refreshTokenAccount}) {
        QString error;
        if (m_credentials.remove(credentialService(), account, &error) != CredentialStore::Status::Ok)
            Diagnostics::log(LogArea::Mysa, QStringLiteral("Could not delete %1: %2").arg(account, error));
    }
    // The preference copies of the tokens are removed too, so a later start cannot restore them
    // from there. The stored password is left alone; deleteStoredPassword removes it.
    for (const QString &key : {expiryKey, idTokenAccount, refreshTokenAccount})
        if (m_preferences.contains(key))
            (void)m_preferences.remove(key); // a failure is logged there
}

void MysaClient::refreshIfNeeded(Completion done)
{
    // Without an expiry, a refresh token triggers a refresh right away, and with no refresh token
    // the result is "not authenticated".
    if (!m_tokenExpiry) {
        // A refresh token without a known expiry is treated as expired.
        if (!m_refreshToken)
            return done(notAuthenticated());
    } else {
        // Here done runs synchronously; fetchDevices wraps it so that callers still get their
        // result from the event loop.
        if (m_scheduler.now() <= m_tokenExpiry->addSecs(-refreshMarginSeconds))
            return done(std::nullopt);
        if (!m_refreshToken)
            return done(MysaError::authFailed(QStringLiteral("No refresh token")));
    }

    const quint64 generation = m_generation;
    const QJsonObject body{{"AuthFlow", "REFRESH_TOKEN_AUTH"},
                           {"ClientId", m_config.appClientId},
                           {"AuthParameters", QJsonObject{{"REFRESH_TOKEN", *m_refreshToken}}}};
    cognitoPost(
        QStringLiteral("InitiateAuth"), body,
        [this, generation, done](const std::optional<MysaFailure> &failure, const QByteArray &answer) {
            if (failure)
                return done(failure);
            const Tokens tokens = authenticationResult(answer);
            if (!tokens.idToken || !tokens.expiresIn)
                return done(MysaError::authFailed(QStringLiteral("Token refresh failed")));
            // The refresh token is checked again because a sign-out meanwhile cleared it, and
            // value_or below reads it.
            if (generation != m_generation || !m_refreshToken)
                return done(notAuthenticated());
            // Without a new refresh token the current one stays.
            saveTokens(*tokens.idToken, tokens.refreshToken.value_or(*m_refreshToken), *tokens.expiresIn);
            done(std::nullopt);
        });
}

void MysaClient::fetchDevices(DevicesCompletion done)
{
    // Completions are delivered from the event loop, never inside this call.
    DevicesCompletion deliver = [this, done](const QList<MysaDeviceState> &devices,
                                             const std::optional<MysaFailure> &failure) {
        later([done, devices, failure] { done(devices, failure); });
    };
    const quint64 generation = m_generation;
    refreshIfNeeded([this, deliver, generation](const std::optional<MysaFailure> &failure) {
        if (failure)
            return deliver({}, failure);
        // The generation is captured before the refresh, so a sign-out during the refresh also
        // stops the fetch.
        if (generation != m_generation || !m_idToken)
            return deliver({}, notAuthenticated());
        startDeviceRequests(deliver, generation);
    });
}

void MysaClient::startDeviceRequests(DevicesCompletion done, quint64 generation)
{
    auto fetch = std::make_shared<Fetch>();
    fetch->done = std::move(done);
    fetch->generation = generation;

    auto finish = [this, fetch](const QList<MysaDeviceState> &devices,
                                const std::optional<MysaFailure> &failure) {
        // Whichever path concludes first wins; later calls do nothing.
        if (fetch->finished)
            return;
        fetch->finished = true;
        // Stops a states request still in flight, e.g. after the devices request failed first; its
        // own handler then sees finished and returns.
        if (fetch->statesReply)
            fetch->statesReply->abort();
        // A successful result after a sign-out is replaced by "not authenticated"; a failure is
        // passed on unchanged.
        if (!failure && fetch->generation != m_generation)
            return fetch->done({}, notAuthenticated());
        fetch->done(devices, failure);
    };
    // "devices" decides first: its failure is the result; otherwise a
    // failure of "devices/state" is.
    auto conclude = [fetch, finish] {
        // Waits for both answers; a devices failure never gets here because its handler calls
        // finish directly.
        if (!fetch->devices || !fetch->statesAnswered)
            return;
        if (fetch->statesFailure)
            return finish({}, fetch->statesFailure);
        auto parsed = parseResponse(*fetch->devices, fetch->states);
        if (auto *error = std::get_if<MysaError>(&parsed))
            return finish({}, *error);
        finish(std::get<QList<MysaDeviceState>>(parsed), std::nullopt);
    };

    // One token is copied for both requests, so they run under the same sign-in.
    const QString token = *m_idToken;
    apiGet(QStringLiteral("devices"), token,
           [fetch, finish, conclude](const std::optional<MysaFailure> &failure, const QByteArray &body) {
               if (fetch->finished)
                   return;
               if (failure)
                   return finish({}, failure);
               fetch->devices = body;
               conclude();
           });
    fetch->statesReply =
        apiGet(QStringLiteral("devices/state"), token,
               [fetch, conclude](const std::optional<MysaFailure> &failure, const QByteArray &body) {
                   if (fetch->finished)
                       return;
                   fetch->statesAnswered = true;
                   fetch->statesFailure = failure;
                   fetch->states = body;
                   // The reply is done, so finish will not abort it later.
                   fetch->statesReply = nullptr;
                   conclude();
               });
}

std::variant<QList<MysaDeviceState>, MysaError> MysaClient::parseResponse(const QByteArray &devData,
                                                                          const QByteArray &stateData)
{
    const auto devicesAnswer = jsonObject(devData);
    // The devices list must carry DevicesObj and the states answer DeviceStatesObj; either missing
    // fails the whole fetch.
    if (!devicesAnswer || !devicesAnswer->value("DevicesObj").isObject())
        return MysaError::parseFailed(QStringLiteral("Could not parse devices list"));
    const auto statesAnswer = jsonObject(stateData);
    if (!statesAnswer || !statesAnswer->value("DeviceStatesObj").isObject())
        return MysaError::parseFailed(QStringLiteral("Could not parse device states"));

    const QJsonObject devices = devicesAnswer->value("DevicesObj").toObject();
    const QJsonObject states = statesAnswer->value("DeviceStatesObj").toObject();
    QList<MysaDeviceState> result;
    for (auto it = devices.constBegin(); it != devices.constEnd(); ++it) {
        const QJsonObject device = it.value().toObject();
        const QJsonValue name = device.value("Name");
        const QJsonValue state = states.value(it.key());
        // A device with no name string or no state object is skipped, not reported.
        if (!it.value().isObject() || !name.isString() || !state.isObject())
            continue;
        const QJsonObject s = state.toObject();
        // CorrectedTemp is used first, then SensorTemp, then 0; Celsius becomes Fahrenheit, so
        // 21.5 gives 70.7.
        const double celsius = extractValue(s.value("CorrectedTemp"))
                                   .value_or(extractValue(s.value("SensorTemp")).value_or(0.0));
        const double humidity = extractValue(s.value("Humidity")).value_or(0.0);
        result.append(MysaDeviceState{uuidFor(it.key()), it.key(), name.toString(),
                                      celsius * 9.0 / 5.0 + 32.0, humidity});
    }
    return result;
}

std::optional<double> MysaClient::extractValue(const QJsonValue &value)
{
    // Accepts a bare number or an object holding "v": {"v": 20.5} gives 20.5.
    const QJsonValue v = value.isObject() ? value.toObject().value("v") : value;
    // -1 counts as no reading, so a CorrectedTemp of -1 falls back to SensorTemp.
    if (!v.isDouble() || v.toDouble() == -1.0)
        return std::nullopt;
    return v.toDouble();
}

QUuid MysaClient::uuidFor(const QString &deviceId)
{
    // The first 12 characters of the id, padded with '0' on the right, form the last group: "abc"
    // gives 00000000-0000-0000-0000-abc000000000.
    const QString twelve = deviceId.left(12).leftJustified(12, QLatin1Char('0'));
    if (const auto uuid = Uuids::parse(QStringLiteral("00000000-0000-0000-0000-") + twelve))
        return *uuid;
    // Ids that do not fit the pattern get a name-based UUID, which is the same for the same id on
    // every run.
    return Uuids::nameBased(QStringLiteral("mysa-device:") + deviceId);
}

QString MysaClient::storedPassword()
{
    const CredentialStore::ReadResult stored = m_credentials.read(credentialService(), passwordAccount);
    const QVariant legacy = m_preferences.value(passwordAccount);
    const bool hasLegacy = legacy.metaType().id() == QMetaType::QString;
    // Once the store holds the password, any preference copy is removed on each read until the
    // removal succeeds.
    if (stored.status == CredentialStore::Status::Ok) {
        if (m_preferences.contains(passwordAccount))
            (void)m_preferences.remove(
                passwordAccount); // a failure is logged there; the next read tries again
        return stored.secret;
    }
    // A preference that is not a string is removed and counts as no password.
    if (!hasLegacy) {
        if (m_preferences.contains(passwordAccount))
            (void)m_preferences.remove(
                passwordAccount); // a failure is logged there; the next read tries again
        return QString();
    }
    // Move the password of an earlier installation; the preference goes only
    // once the store holds it.
    const QString password = legacy.toString();
    // The password is moved only when the store reported NotFound; with an unavailable store the
    // preference stays, and the password is returned either way.
    if (stored.status == CredentialStore::Status::NotFound && storePassword(password))
        (void)m_preferences.remove(passwordAccount); // a failure is logged there; the next read tries again
    return password;
}

bool MysaClient::storePassword(const QString &password)
{
    QString error;
    if (m_credentials.write(credentialService(), passwordAccount, password, &error)
        == CredentialStore::Status::Ok)
        return true;
    // The caller learns of a failure only through the return value; the reason goes to the log.
    Diagnostics::log(LogArea::Mysa, QStringLiteral("Could not store the password: ") + error);
    return false;
}

void MysaClient::deleteStoredPassword()
{
    QString error;
    // A failed removal is logged, and the preference copy is still removed.
    if (m_credentials.remove(credentialService(), passwordAccount, &error) != CredentialStore::Status::Ok)
        Diagnostics::log(LogArea::Mysa, QStringLiteral("Could not delete the password: ") + error);
    if (m_preferences.contains(passwordAccount))
        (void)m_preferences.remove(passwordAccount); // a failure is logged there
}
