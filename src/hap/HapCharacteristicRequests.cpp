/*
 * Serves the GET and PUT /characteristics requests of a HAP device without touching the
 * connection. read() parses a query string into aid.iid pairs, looks each one up through
 * device.accessory() and characteristic(), and builds a JSON answer, asking the caller's
 * isSubscribed callback for event state. write() parses a JSON body, checks every entry before it
 * stores any value, and returns the stored values and the requested subscriptions for the
 * connection to apply. Malformed input gets a 400 that carries InvalidValue. Failures in single
 * entries get a 207 with a status on each entry, and full success gets 200 or 204.
 */
#include "hap/HapCharacteristicRequests.h"

#include "hap/HapAccessoryDatabase.h"
#include "hap/HapDevice.h"
#include "hap/HapStatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace HapCharacteristicRequests {

namespace {

// Shared answer for a request that cannot be read at all; the body still carries a HAP status so
// the controller sees why.
Response badRequest()
{
    return {400,
            QJsonDocument(QJsonObject{{"status", HapStatus::InvalidValue}}).toJson(QJsonDocument::Compact)};
}

// Parses a decimal aid or iid from the query: "0", "-3", "1.5", "x" and anything above INT_MAX all
// give nothing, so every accepted id is at least 1.
std::optional<int> positive(const QString &text)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    if (!ok || v < 1 || v > INT_MAX)
        return std::nullopt;
    return int(v);
}

// JSON counterpart for write bodies: only a number with no fractional part in 1..INT_MAX passes,
// so 2.5, 0 or the string "2" are refused.
std::optional<int> positive(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < 1 || d > INT_MAX)
        return std::nullopt;
    return int(d);
}

QByteArray characteristicsBody(const QJsonArray &items)
{
    return QJsonDocument(QJsonObject{{"characteristics", items}}).toJson(QJsonDocument::Compact);
}

} // namespace

Response read(const HapDevice &device, const QByteArray &query,
              const std::function<bool(int aid, int iid)> &isSubscribed)
{
    const QUrlQuery q(QString::fromUtf8(query));
    const QString ids = q.queryItemValue(QStringLiteral("id"));
    if (ids.isEmpty())
        return badRequest();
    // A flag counts as set only for "1" or "true"; a missing flag or any other text, such as "0"
    // or "yes", is off.
    auto flag = [&q](const char *name) {
        const QString v = q.queryItemValue(QLatin1String(name));
        return v == QLatin1String("1") || v == QLatin1String("true");
    };
    const bool meta = flag("meta"), perms = flag("perms"), type = flag("type"), ev = flag("ev");

    QJsonArray items;
    bool anyError = false;
    // For example, "1.10,2.11" gives the parts "1.10" and "2.11"; more than 1000 parts refuse the
    // whole request before any lookup.
    const QStringList parts = ids.split(u',');
    if (parts.size() > 1000)
        return badRequest();
    for (const QString &part : parts) {
        const QStringList pair = part.split(u'.');
        // A part must split into exactly two fields, so "1" or "1.2.3" leaves aid empty and turns
        // the whole request into a 400 rather than one failed entry.
        const auto aid = pair.size() == 2 ? positive(pair[0]) : std::nullopt;
        const auto iid = pair.size() == 2 ? positive(pair[1]) : std::nullopt;
        if (!aid || !iid)
            return badRequest();
        QJsonObject item{{"aid", *aid}, {"iid", *iid}};
        int status = HapStatus::Success;
        const auto accessory = device.accessory(*aid);
        // The lookup returns a pair; reading needs only its first member, the characteristic.
        const auto characteristic = accessory ? accessory->characteristic(*iid).first : nullptr;
        // Unknown ids and write-only characteristics fail only their own entry; the other entries
        // are still answered with their values.
        if (!characteristic) {
            status = HapStatus::ResourceDoesNotExist;
        } else if (!(characteristic->traits().permissions & HapPermission::PairedRead)) {
            status = HapStatus::WriteOnly;
        } else {
            item.insert("value", characteristic->jsonValue());
            if (meta)
                HapAccessoryDatabase::addMetadata(item, *characteristic);
            if (perms)
                item.insert("perms", HapAccessoryDatabase::permissions(*characteristic));
            if (type)
                item.insert("type", QString::fromLatin1(characteristic->traits().type));
            if (ev)
                item.insert("ev", isSubscribed(*aid, *iid));
        }
        // One failed entry is enough to switch the whole answer to 207.
        anyError = anyError || status != HapStatus::Success;
        item.insert("status", status);
        items.append(item);
    }
    // When every entry succeeded, the status members are stripped and the answer is 200; with any
    // failure, every entry keeps its status, Success included.
    if (!anyError)
        for (auto it = items.begin(); it != items.end(); ++it) {
            QJsonObject o = it->toObject();
            o.remove("status");
            *it = o;
        }
    return {anyError ? 207 : 200, characteristicsBody(items)};
}

WriteOutcome write(const HapDevice &device, const QByteArray &body)
{
    WriteOutcome outcome;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    const QJsonValue list = doc.object().value("characteristics");
    // A body that is not JSON or not an object, or whose "characteristics" member is missing, not
    // an array or empty, is refused as a whole with 400.
    if (!doc.isObject() || !list.isArray() || list.toArray().isEmpty()) {
        outcome.response = badRequest();
        return outcome;
    }
    // Every entry is checked before any is applied: a request refused as a
    // whole changes nothing, and one answered entry by entry applies exactly
    // the entries it answers as done.
    QJsonArray results;
    QList<Written> toStore;
    bool anyError = false;
    for (const QJsonValue &entry : list.toArray()) {
        const QJsonObject o = entry.toObject();
        const auto aid = positive(o.value("aid"));
        const auto iid = positive(o.value("iid"));
        // An entry that is not an object, or that lacks a valid aid or iid, refuses the whole
        // request with 400; no value is stored yet, because storing waits until after this loop.
        if (!entry.isObject() || !aid || !iid) {
            outcome.response = badRequest();
            return outcome;
        }
        int status = HapStatus::Success;
        std::optional<Subscription> subscription;
        std::optional<Written> written;
        const auto accessory = device.accessory(*aid);
        const auto [characteristic, service] = accessory
            ? accessory->characteristic(*iid)
            : std::pair<std::shared_ptr<HapCharacteristic>, std::shared_ptr<HapService>>{};
        if (!characteristic) {
            status = HapStatus::ResourceDoesNotExist;
        } else {
            const unsigned perms = characteristic->traits().permissions;
            if (o.contains("ev")) {
                const QJsonValue ev = o.value("ev");
                // "ev" accepts true, false, 0 or 1; for example, 2 or "1" gives InvalidValue for
                // this entry only.
                const bool valid =
                    ev.isBool() || (ev.isDouble() && (ev.toDouble() == 0 || ev.toDouble() == 1));
                if (!valid)
                    status = HapStatus::InvalidValue;
                else if (!(perms & HapPermission::Events))
                    status = HapStatus::NotificationNotSupported;
                else
                    subscription = Subscription{*aid, *iid, ev.toVariant().toBool()};
            }
            // The value is looked at only when the "ev" part, if present, succeeded.
            if (status == HapStatus::Success && o.contains("value")) {
                // true and false are no numbers: only a Boolean characteristic takes them.
                const QJsonValue sent = o.value("value");
                const bool wrongType = sent.isBool() && characteristic->traits().format != HapFormat::Bool;
                // normalised() is asked only for a writable characteristic whose type fits; its
                // nullopt becomes InvalidValue, as does true sent to Brightness.
                const auto value = (perms & HapPermission::PairedWrite) && !wrongType
                    ? characteristic->normalised(sent.toVariant())
                    : std::nullopt;
                if (!(perms & HapPermission::PairedWrite))
                    status = HapStatus::ReadOnly;
                else if (!value)
                    status = HapStatus::InvalidValue;
                else
                    written = Written{accessory, service, characteristic, *value, false};
            }
        }
        // An entry is done whole or not at all: a subscription whose value
        // was refused is not made either.
        if (status == HapStatus::Success) {
            if (subscription)
                outcome.subscriptions.append(*subscription);
            if (written)
                toStore.append(*written);
        }
        anyError = anyError || status != HapStatus::Success;
        results.append(QJsonObject{{"aid", *aid}, {"iid", *iid}, {"status", status}});
    }
    // Values are stored only here, after every entry was checked, in request order; the result of
    // store() goes into changed for the caller.
    for (Written &w : toStore) {
        w.changed = w.characteristic->store(w.value);
        outcome.written.append(w);
    }
    // With no failed entry the answer is 204 with no body; otherwise the 207 lists each entry's
    // aid, iid and status.
    outcome.response = anyError ? Response{207, characteristicsBody(results)} : Response{204, {}};
    return outcome;
}

} // namespace HapCharacteristicRequests
