#pragma once

#include "integrations/mysa/MysaDeviceState.h"
#include "integrations/mysa/MysaFailure.h"
#include "platform/CredentialStore.h"
#include "platform/Preferences.h"
#include "platform/Scheduler.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Where the thermostat cloud lives. The defaults are the production cloud;
// tests point the two endpoints at loopback.
struct MysaClientConfig
{
    // The identity provider (a Cognito user pool); every request is a POST to "/".
    QUrl cognitoURL = QUrl(QStringLiteral("https://cognito-idp.us-east-1.amazonaws.com/"));
    // The device API's root, without a trailing slash.
    QUrl mysaBaseURL = QUrl(QStringLiteral("https://app-prod.mysa.cloud"));
    QString appClientId = QStringLiteral("k7wq2n5v9x3c8r4t6y1p0m2z5b");
    QString userPoolId = QStringLiteral("us-east-1_Tz4KpXw2q");
    // The most one request may take, answer included.
    std::chrono::milliseconds requestTimeout{60'000};
};

// The thermostat cloud client: signs in with SRP-6a, keeps the ID and refresh
// tokens (in the credential store; the expiry in the preference
// SettingsKeys::mysaTokenExpiry), renews the ID token shortly before it expires and reads
// the thermostats from the device API. Main thread only; every request is
// asynchronous and every operation completes exactly once, never inside the
// call that started it.
class MysaClient : public QObject
{
    Q_OBJECT
public:
    using Config = MysaClientConfig;
    using Completion = std::function<void(const std::optional<MysaFailure> &failure)>;
    using DevicesCompletion =
        std::function<void(const QList<MysaDeviceState> &devices, const std::optional<MysaFailure> &failure)>;

    // The credential-store service of the cloud tokens and the password.
    static QString credentialService();
    // Answers larger than this are refused.
    static constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;

    // Restores the stored sign-in, moving tokens that an earlier installation
    // kept in the preferences into the credential store. While the store is
    // locked or cannot be reached it tries again every minute.
    MysaClient(CredentialStore &credentials, Preferences &preferences, Scheduler &scheduler,
               Config config = Config(), QObject *parent = nullptr);
    ~MysaClient() override;

    const Config &config() const { return m_config; }

    // True while a refresh token is held.
    bool isAuthenticated() const { return m_isAuthenticated; }
    // "Signed in" while signed in, "" otherwise.
    const QString &statusMessage() const { return m_statusMessage; }

    // Signs in; on success the tokens are stored. Nothing is stored on failure.
    // A second sign-in while one is running is refused.
    void signIn(const QString &email, const QString &password, Completion done);
    // Forgets the sign-in in memory and in storage. Requests that started
    // before it can no longer store tokens or deliver thermostats.
    void signOut();
    // The account's thermostats, renewing the ID token first when it expires
    // within 120 seconds.
    void fetchDevices(DevicesCompletion done);

    // The thermostat-cloud password of the settings window, in the same
    // credential-store service. Reading moves a password that an earlier
    // installation left in the preference "mysaPassword" into the store.
    QString storedPassword();
    bool storePassword(const QString &password);
    void deleteStoredPassword();

    // The device API's two answers ("devices", "devices/state") as thermostats.
    static std::variant<QList<MysaDeviceState>, MysaError> parseResponse(const QByteArray &devData,
                                                                         const QByteArray &stateData);
    // A reading that is a number or {"v": number}; -1 means no value.
    static std::optional<double> extractValue(const QJsonValue &value);
    // 00000000-0000-0000-0000-<the id's first 12 hex digits, right-padded with 0>;
    // an id that is not hexadecimal gets a name-based UUID, stable across fetches.
    static QUuid uuidFor(const QString &deviceId);

    // The identity provider's answers, read the way the sign-in and the token
    // renewal read them.
    struct CognitoTokens
    {
        std::optional<QString> idToken;
        std::optional<QString> refreshToken;
        std::optional<qint64> expiresIn;
    };
    // The members of an answer's "AuthenticationResult".
    static CognitoTokens authenticationResult(const QByteArray &answer);
    // The challenge parameters of an InitiateAuth answer that asks for the
    // password verifier; none for any other answer.
    static std::optional<QJsonObject> passwordVerifierParameters(const QByteArray &answer);
    // The failure an answer with another status than 200 stands for; writes
    // the diagnostic line.
    static MysaError cognitoFailure(const QString &target, int status, const QByteArray &body);

signals:
    void isAuthenticatedChanged(bool isAuthenticated);
    void statusMessageChanged(const QString &statusMessage);
    // The stored sign-in came back once the credential store answered,
    // after a start that found it locked or unreachable.
    void signInRestored();

private:
    using BodyHandler =
        std::function<void(const std::optional<MysaFailure> &failure, const QByteArray &body)>;
    struct Answer;
    struct Fetch;

    QNetworkReply *send(QNetworkReply *reply, std::function<void(const Answer &)> handler);
    void cognitoPost(const QString &target, const QJsonObject &body, BodyHandler handler);
    QNetworkReply *apiGet(const QString &path, const QString &token, BodyHandler handler);
    void refreshIfNeeded(Completion done);
    void saveTokens(const QString &idToken, const QString &refreshToken, qint64 expiresIn);
    void startDeviceRequests(DevicesCompletion done, quint64 generation);
    // The stored sign-in; false when the store did not answer (locked or
    // unreachable).
    bool restoreSignIn();
    std::optional<QString> restoreToken(const QString &account, bool *answered);
    void setAuthenticated(bool authenticated);
    void setStatusMessage(const QString &message);
    void later(std::function<void()> task);

    CredentialStore &m_credentials;
    Preferences &m_preferences;
    Scheduler &m_scheduler;
    Config m_config;
    QNetworkAccessManager *m_network;

    bool m_isAuthenticated = false;
    bool m_toldStoreUnavailable = false;
    QString m_statusMessage;
    std::optional<QString> m_idToken;
    std::optional<QString> m_refreshToken;
    std::optional<QDateTime> m_tokenExpiry;

    // Bumped by every sign-out: work that started under an older value may
    // not store tokens or deliver results.
    quint64 m_generation = 0;
    bool m_signInRunning = false;
    // Reads the stored sign-in again every minute while the store does not answer.
    std::unique_ptr<ScheduledTimer> m_restoreRetry;
};
