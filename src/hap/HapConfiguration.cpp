/*
 * Turns the JSON of the pairing file into a HapConfiguration and back. decode() parses strictly:
 * seven members must be present, each one is checked for type and range, and the optional members
 * are checked when present. The first problem ends decoding, with its reason in *error. Pairings
 * are stored as a flat array in which each base64 identifier is followed by an object that repeats
 * it with the public key and role. encode() writes the same layout, so its output decodes again.
 * Optional members are written only when they hold something, and the legacy secrets only on
 * request.
 */
#include "hap/HapConfiguration.h"

#include "hap/HapSetupCode.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// Gives nothing for a non-string or for text that is not valid base64, because decoding aborts on
// the first error instead of skipping characters.
std::optional<QByteArray> base64(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    auto decoded =
        QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

// Accepts only a JSON number with no fractional part inside low..high; for example, with 0..1, the
// value 1 passes while 0.5, 2 or true fail.
std::optional<qint64> integer(const QJsonValue &value, double low, double high)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < low || d > high)
        return std::nullopt;
    return value.toInteger();
}

// The object must repeat the identifier that came before it in the array, carry a 32-byte public
// key, and have role 0 or 1, where 1 marks an admin.
std::optional<HapPairing> pairingOf(const QByteArray &identifier, const QJsonValue &value)
{
    const QJsonObject o = value.toObject();
    const auto id = base64(o.value("identifier"));
    const auto key = base64(o.value("publicKey"));
    const auto role = integer(o.value("role"), 0, 1);
    if (!value.isObject() || !id || !key || !role || key->size() != 32 || id->isEmpty() || *id != identifier)
        return std::nullopt;
    return HapPairing{*id, *key, *role == 1};
}

} // namespace

std::optional<HapConfiguration> HapConfiguration::decode(const QByteArray &json, QString *error)
{
    // Records the reason when the caller passed somewhere to put it; the nullopt it returns
    // converts to decode's empty result.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (doc.isNull())
        return fail(parseError.errorString());
    if (!doc.isObject())
        return fail(QStringLiteral("not a JSON object"));
    const QJsonObject o = doc.object();
    // Checked up front, so a missing member is reported by name instead of as a bad value.
    for (const char *member : {"aidForAccessorySerialNumber", "aidGenerator", "identifier", "number",
                               "pairings", "setupKey", "stableHash"})
        if (!o.contains(QLatin1String(member)))
            return fail(QStringLiteral("missing member \"%1\"").arg(QLatin1String(member)));

    HapConfiguration c;
    const QJsonValue serials = o.value("aidForAccessorySerialNumber");
    if (!serials.isObject())
        return fail(QStringLiteral("\"aidForAccessorySerialNumber\" is not an object"));
    const QJsonObject serialMap = serials.toObject();
    for (auto it = serialMap.begin(); it != serialMap.end(); ++it) {
        // Aids up to 4294967295 are accepted, but they are stored as int, so anything above
        // INT_MAX is kept as INT_MAX.
        const auto aid = integer(it.value(), 1, 4294967295.0);
        if (!aid)
            return fail(QStringLiteral("bad accessory identifier for \"%1\"").arg(it.key()));
        c.aidForSerialNumber.insert(it.key(), int(std::min<qint64>(*aid, INT_MAX)));
    }
    // A missing or non-object aidGenerator reads as an empty object, so lastAID is undefined and
    // rejected.
    const auto lastAid = integer(o.value("aidGenerator").toObject().value("lastAID"), 1, INT_MAX);
    if (!lastAid)
        return fail(QStringLiteral("bad \"aidGenerator\""));
    c.lastAid = int(*lastAid);

    c.deviceId = o.value("identifier").toString();
    if (!HapSetupCode::isWellFormedDeviceId(c.deviceId))
        return fail(QStringLiteral("bad \"identifier\""));
    // The range is that of quint32, so the cast below keeps every accepted value.
    const auto number = integer(o.value("number"), 0, 4294967295.0);
    if (!number)
        return fail(QStringLiteral("bad \"number\""));
    c.number = quint32(*number);
    c.setupId = o.value("setupKey").toString();
    if (!HapSetupCode::isWellFormedSetupId(c.setupId))
        return fail(QStringLiteral("bad \"setupKey\""));
    // A signed 64-bit integer does not survive a double exactly; accept any
    // integral number, the hash only decides whether the number moves on.
    if (!o.value("stableHash").isDouble())
        return fail(QStringLiteral("bad \"stableHash\""));
    c.stableHash = o.value("stableHash").toInteger();

    const QJsonValue pairings = o.value("pairings");
    // Entries come in twos, so an odd length cannot hold pairings; for example, four entries are
    // two pairings, and the error index i / 2 names which one failed.
    if (!pairings.isArray() || pairings.toArray().size() % 2 != 0)
        return fail(QStringLiteral("bad \"pairings\""));
    const QJsonArray list = pairings.toArray();
    for (qsizetype i = 0; i < list.size(); i += 2) {
        const auto id = base64(list.at(i));
        // An identifier that fails to decode skips the object check and fails in the same way.
        const auto pairing = id ? pairingOf(*id, list.at(i + 1)) : std::nullopt;
        if (!pairing)
            return fail(QStringLiteral("bad pairing %1").arg(i / 2));
        c.pairings.append(*pairing);
    }

    // Optional members keep their defaults when absent (empty key, zero attempts, no legacy
    // secrets); present but wrong, any of them fails the whole decode.
    if (o.contains("longTermPublicKey")) {
        const auto key = base64(o.value("longTermPublicKey"));
        if (!key || key->size() != 32)
            return fail(QStringLiteral("bad \"longTermPublicKey\""));
        c.publicKey = *key;
    }
    if (o.contains("failedSetupAttempts")) {
        const auto attempts = integer(o.value("failedSetupAttempts"), 0, INT_MAX);
        if (!attempts)
            return fail(QStringLiteral("bad \"failedSetupAttempts\""));
        c.failedSetupAttempts = int(*attempts);
    }
    if (o.contains("privateKey")) {
        const auto key = base64(o.value("privateKey"));
        if (!key || key->size() != 32)
            return fail(QStringLiteral("bad \"privateKey\""));
        c.legacyPrivateKey = *key;
    }
    if (o.contains("setupCode")) {
        c.legacySetupCode = o.value("setupCode").toString();
        if (!HapSetupCode::isWellFormed(c.legacySetupCode))
            return fail(QStringLiteral("bad \"setupCode\""));
    }
    return c;
}

QByteArray HapConfiguration::encode(bool withLegacySecrets) const
{
    QJsonObject serials;
    for (auto it = aidForSerialNumber.begin(); it != aidForSerialNumber.end(); ++it)
        serials.insert(it.key(), it.value());
    QJsonArray pairingList;
    for (const HapPairing &p : pairings) {
        // The identifier is written as base64 twice, once as the array entry and once inside the
        // object, and decode compares the two copies.
        const QString id = QString::fromLatin1(p.identifier.toBase64());
        pairingList.append(id);
        pairingList.append(QJsonObject{{"identifier", id},
                                       {"publicKey", QString::fromLatin1(p.publicKey.toBase64())},
                                       {"role", p.admin ? 1 : 0}});
    }
    // number goes in as qint64, so that values above INT_MAX, up to 4294967295, keep their value
    // in JSON.
    QJsonObject o{{"aidForAccessorySerialNumber", serials},
                  {"aidGenerator", QJsonObject{{"lastAID", lastAid}}},
                  {"identifier", deviceId},
                  {"number", qint64(number)},
                  {"pairings", pairingList},
                  {"setupKey", setupId},
                  {"stableHash", stableHash}};
    // Written only when set, to match decode, where each member is optional; zero failed attempts
    // stays out as decode's default.
    if (!publicKey.isEmpty())
        o.insert("longTermPublicKey", QString::fromLatin1(publicKey.toBase64()));
    if (failedSetupAttempts > 0)
        o.insert("failedSetupAttempts", failedSetupAttempts);
    // The legacy secrets stay out of the output unless the caller passes withLegacySecrets.
    if (withLegacySecrets && !legacyPrivateKey.isEmpty())
        o.insert("privateKey", QString::fromLatin1(legacyPrivateKey.toBase64()));
    if (withLegacySecrets && !legacySetupCode.isEmpty())
        o.insert("setupCode", legacySetupCode);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
