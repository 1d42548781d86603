#include "hap/HapIdentity.h"

#include "hap/HapCrypto.h"
#include "platform/CredentialStore.h"
#include "platform/Diagnostics.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

const QString HapIdentity::CredentialService = QStringLiteral("Kestrune HomeKit bridge");
const QString HapIdentity::PrivateKeyAccount = QStringLiteral("long-term private key");
const QString HapIdentity::SetupCodeAccount = QStringLiteral("setup code");

QString HapIdentity::privateKeyAccount(const QString &deviceId)
{
    return PrivateKeyAccount + QLatin1Char(' ') + deviceId;
}

QString HapIdentity::setupCodeAccount(const QString &deviceId)
{
    return SetupCodeAccount + QLatin1Char(' ') + deviceId;
}

namespace {

using Status = CredentialStore::Status;

QString unreachable(const CredentialStore::ReadResult &r)
{
    return QStringLiteral("The credential store cannot be reached: %1").arg(r.error);
}

QByteArray decodeKey(const QString &text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != HapCrypto::ed25519KeySize)
        return {};
    return decoded.decoded;
}

// The usable secrets of a pair of entries; empty where one is missing or malformed.
std::pair<QByteArray, QString> secretsOf(const CredentialStore::ReadResult &key,
                                         const CredentialStore::ReadResult &code)
{
    return {key.status == Status::Ok ? decodeKey(key.secret) : QByteArray(),
            code.status == Status::Ok && HapSetupCode::isWellFormed(code.secret) ? code.secret : QString()};
}

// The device identifier a pairing file names, also when the rest of it
// cannot be used; empty when it names none.
QString deviceIdIn(const QByteArray &file)
{
    const QString id = QJsonDocument::fromJson(file).object().value(QLatin1String("identifier")).toString();
    return HapSetupCode::isWellFormedDeviceId(id) ? id : QString();
}

} // namespace

// Everything kept of one identity, as read and then as migrated.
struct HapIdentity::Stored
{
    HapFileStorage::ReadResult file;
    CredentialStore::ReadResult bareKey, bareCode;
    std::optional<HapConfiguration> config; // the file, when decodable
    QString why; // why there is no usable identity
    CredentialStore::ReadResult ownKey, ownCode;
    // After migrate(): the secrets, and where they were found.
    QByteArray privateKey;
    QString setupCode;
    bool secretsInFile = false;
    bool bareNames = false;
};

HapIdentity::HapIdentity(HapFileStorage storage, CredentialStore &credentials)
    : m_storage(std::move(storage))
    , m_credentials(&credentials)
{
}

std::optional<HapIdentity::Loaded> HapIdentity::load(HapFileStorage storage, CredentialStore &credentials,
                                                     const QString &setupCode,
                                                     const HapSetupCode::Uniform &uniform, QString *error)
{
    auto stored = read(storage, credentials, error);
    if (!stored)
        return std::nullopt;
    Loaded loaded{HapIdentity(std::move(storage), credentials), {}};
    HapIdentity &identity = loaded.identity;
    if (stored->config && migrate(*stored, &stored->why)
        && validate(*stored, identity.path(), &stored->why)) {
        loaded.configuration = std::move(*stored->config);
        identity.m_privateKey = stored->privateKey;
        identity.m_setupCode = stored->setupCode;
        identity.m_secretsInFile = stored->secretsInFile;
        identity.m_bareNames = stored->bareNames;
        identity.m_secretsStored = !stored->secretsInFile && !stored->bareNames;
        identity.m_storedFile = stored->file.data;
    } else {
        const bool replaced = stored->file.status == HapFileStorage::ReadResult::Status::Ok;
        if (replaced) {
            QString copyError;
            const QString kept = identity.m_storage.keepBadCopy(&copyError);
            if (kept.isEmpty()) {
                if (error)
                    *error = QStringLiteral("Cannot keep a copy of %1: %2").arg(identity.path(), copyError);
                return std::nullopt;
            }
            stored->why += QStringLiteral(" (kept as %1)").arg(kept);
            Diagnostics::log(LogArea::HomeKit,
                             QStringLiteral("Error reading configuration data: ") + stored->why
                                 + QStringLiteral(", using default configuration instead"));
        } else {
            Diagnostics::log(LogArea::HomeKit, QStringLiteral("New bridge identity"));
        }
        if (!identity.fresh(loaded.configuration, setupCode, uniform, error))
            return std::nullopt;
        if (replaced)
            Diagnostics::log(LogArea::HomeKit,
                             QStringLiteral("The bridge has a new identity: Home apps that were paired "
                                            "with it before must add it again"));
    }
    identity.m_publicKey = HapCrypto::ed25519PublicKey(identity.m_privateKey);
    if (identity.m_publicKey.isEmpty()) {
        if (error)
            *error = QStringLiteral("Cannot derive the long-term public key");
        return std::nullopt;
    }
    loaded.configuration.publicKey = identity.m_publicKey;
    identity.m_deviceId = loaded.configuration.deviceId;
    return loaded;
}

std::optional<HapIdentity::Stored> HapIdentity::read(const HapFileStorage &storage,
                                                     CredentialStore &credentials, QString *error)
{
    // An identity is only ever replaced when it is really gone: an I/O error
    // or a credential store that is locked or cannot be reached stops here
    // and touches nothing.
    auto fail = [error](const QString &why) -> std::optional<Stored> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    Stored stored;
    stored.file = storage.read();
    if (stored.file.status == HapFileStorage::ReadResult::Status::Failed)
        return fail(QStringLiteral("Cannot read %1: %2").arg(storage.path(), stored.file.error));
    // Also the first sign of whether the store answers.
    stored.bareKey = credentials.read(CredentialService, PrivateKeyAccount);
    stored.bareCode = credentials.read(CredentialService, SetupCodeAccount);
    for (const auto *r : {&stored.bareKey, &stored.bareCode})
        if (r->status == Status::Unavailable)
            return fail(unreachable(*r));
    stored.why = stored.file.error;
    if (stored.file.status != HapFileStorage::ReadResult::Status::Ok)
        return stored;
    stored.config = HapConfiguration::decode(stored.file.data, &stored.why);
    if (!stored.config)
        return stored;
    stored.ownKey = credentials.read(CredentialService, privateKeyAccount(stored.config->deviceId));
    stored.ownCode = credentials.read(CredentialService, setupCodeAccount(stored.config->deviceId));
    for (const auto *r : {&stored.ownKey, &stored.ownCode})
        if (r->status == Status::Unavailable)
            return fail(unreachable(*r));
    return stored;
}

bool HapIdentity::migrate(Stored &stored, QString *why)
{
    HapConfiguration &config = *stored.config;
    stored.secretsInFile = !config.legacyPrivateKey.isEmpty() || !config.legacySetupCode.isEmpty();
    std::tie(stored.privateKey, stored.setupCode) = secretsOf(stored.ownKey, stored.ownCode);
    if (stored.privateKey.isEmpty() && !stored.secretsInFile) {
        // Not moved to this identity's own names yet: the bare names hold
        // it when the file names their key (or names none).
        std::tie(stored.privateKey, stored.setupCode) = secretsOf(stored.bareKey, stored.bareCode);
        stored.bareNames = !stored.privateKey.isEmpty();
    }
    if (!config.legacyPrivateKey.isEmpty())
        stored.privateKey = config.legacyPrivateKey;
    if (!config.legacySetupCode.isEmpty())
        stored.setupCode = config.legacySetupCode;
    if (stored.privateKey.isEmpty() || stored.setupCode.isEmpty()) {
        *why = QStringLiteral("the long-term key or the setup code is missing");
        return false;
    }
    return true;
}

bool HapIdentity::validate(const Stored &stored, const QString &path, QString *why)
{
    const HapConfiguration &config = *stored.config;
    if (config.publicKey.isEmpty() || config.publicKey == HapCrypto::ed25519PublicKey(stored.privateKey))
        return true;
    // Serving this pair would fail every controller's pair verify.
    *why = QStringLiteral("the long-term key %1 does not belong to the identity %2 in %3")
               .arg(config.legacyPrivateKey.isEmpty() ? QStringLiteral("in the credential store")
                                                      : QStringLiteral("in the file"),
                    config.deviceId, path);
    return false;
}

bool HapIdentity::fresh(HapConfiguration &config, const QString &setupCode,
                        const HapSetupCode::Uniform &uniform, QString *error)
{
    config = HapConfiguration{};
    // The secrets of every identity that was set aside stay under their own
    // names, so that its kept file can be put back.
    for (;;) {
        config.deviceId = HapSetupCode::generateDeviceId(uniform);
        const auto taken = m_credentials->read(CredentialService, privateKeyAccount(config.deviceId));
        if (taken.status == Status::Unavailable) {
            if (error)
                *error = unreachable(taken);
            return false;
        }
        if (taken.status == Status::NotFound)
            break;
    }
    config.setupId = HapSetupCode::generateSetupId(uniform);
    m_privateKey = HapCrypto::ed25519Generate().privateKey;
    m_setupCode = HapSetupCode::isWellFormed(setupCode) && !HapSetupCode::isForbidden(setupCode)
        ? setupCode
        : HapSetupCode::generateCode(uniform);
    return true;
}

bool HapIdentity::store(HapConfiguration &config, QString *error)
{
    auto fail = [error](const QString &why) {
        Diagnostics::log(LogArea::HomeKit, why);
        if (error)
            *error = why;
        return false;
    };
    if (m_erased) {
        if (error)
            *error = QStringLiteral("The bridge was reset");
        return false;
    }
    // The secrets go first: a file never names an identity whose secrets
    // are not stored, and secrets without their file are taken back below.
    const bool writesSecrets = !m_secretsStored;
    QString why;
    if (writesSecrets)
        m_secretsStored = storeSecrets(&why);
    if (!m_secretsStored) {
        (void)fail(QStringLiteral("Cannot store the bridge's secrets: ") + why);
        // Without its secrets in either place the file would name an
        // identity that no longer exists: leave it as it was.
        if (!m_secretsInFile)
            return false;
    }
    const bool secretsInFile = m_secretsInFile && !m_secretsStored;
    config.legacyPrivateKey = secretsInFile ? m_privateKey : QByteArray();
    config.legacySetupCode = secretsInFile ? m_setupCode : QString();
    const QByteArray data = config.encode(secretsInFile);
    if (data.isEmpty()) {
        Diagnostics::log(LogArea::HomeKit,
                         QStringLiteral("Error encoding configuration data: empty document"));
        why = QStringLiteral("Cannot encode the configuration");
    } else if (data != m_storedFile && !m_storage.write(data, &why)) {
        // Each write is a chance to lose the file (a full disk, a crash):
        // an unchanged configuration is not written again.
        why = QStringLiteral("Cannot write %1: %2").arg(m_storage.path(), why);
        Diagnostics::log(LogArea::HomeKit, why);
    } else {
        m_storedFile = data;
        m_secretsInFile = secretsInFile;
        // The file now names the identity's own entries: the bare names
        // only repeat them.
        if (m_secretsStored && m_bareNames)
            m_bareNames = !removeEntries(*m_credentials, {PrivateKeyAccount, SetupCodeAccount});
        return m_secretsStored;
    }
    if (error)
        *error = why;
    // A new identity whose file never came to be: its secrets would be
    // orphans, one pair for every attempt.
    if (writesSecrets && m_secretsStored && m_storedFile.isEmpty()) {
        (void)removeEntries(*m_credentials, {privateKeyAccount(m_deviceId), setupCodeAccount(m_deviceId)});
        m_secretsStored = false;
    }
    return false;
}

bool HapIdentity::storeSecrets(QString *why)
{
    const auto key = m_credentials->write(CredentialService, privateKeyAccount(m_deviceId),
                                          QString::fromLatin1(m_privateKey.toBase64()), why);
    return key == Status::Ok
        && m_credentials->write(CredentialService, setupCodeAccount(m_deviceId), m_setupCode, why)
        == Status::Ok;
}

bool HapIdentity::removeEntries(CredentialStore &credentials, const QStringList &accounts)
{
    bool clean = true;
    for (const QString &account : accounts) {
        QString why;
        if (credentials.remove(CredentialService, account, &why) != Status::Ok) {
            Diagnostics::log(
                LogArea::HomeKit,
                QStringLiteral("Could not delete the %1 from the credential store: %2").arg(account, why));
            clean = false;
        }
    }
    return clean;
}

bool HapIdentity::erase()
{
    m_erased = true;
    return eraseFiles(m_storage, *m_credentials, m_deviceId, nullptr);
}

bool HapIdentity::eraseStored(const HapFileStorage &storage, CredentialStore &credentials, bool *removedFile)
{
    const auto file = storage.read();
    return eraseFiles(storage, credentials, deviceIdIn(file.data), removedFile);
}

bool HapIdentity::eraseFiles(const HapFileStorage &storage, CredentialStore &credentials,
                             const QString &deviceId, bool *removedFile)
{
    bool clean = true;
    if (removedFile)
        *removedFile = false;
    QFile file(storage.path());
    if (file.exists()) {
        if (file.remove()) {
            if (removedFile)
                *removedFile = true;
        } else {
            Diagnostics::log(
                LogArea::HomeKit,
                QStringLiteral("Could not delete %1: %2").arg(storage.path(), file.errorString()));
            clean = false;
        }
    }
    // Only this identity's secrets: those of identities set aside with
    // their kept files stay, so that a kept file can still be put back.
    QStringList accounts{PrivateKeyAccount, SetupCodeAccount};
    if (!deviceId.isEmpty())
        accounts << privateKeyAccount(deviceId) << setupCodeAccount(deviceId);
    return removeEntries(credentials, accounts) && clean;
}
