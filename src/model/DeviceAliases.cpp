/*
 * Reads and writes the per-sensor settings file, a JSON array of objects keyed by advertised name.
 * load() tries the user's file and then the defaults file, and uses the first one that reads and
 * decodes as a whole. A single malformed entry rejects the whole file. save() writes entries from
 * the live sensor list, adds the earlier entries of sensors not listed, copies an undecodable file
 * aside first, and emits saved() on every path out.
 */
#include "model/DeviceAliases.h"

#include "platform/AtomicFile.h"
#include "platform/Diagnostics.h"
#include "platform/Paths.h"
#include "platform/Uuids.h"

#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// Far beyond any real settings file; a larger file is not read into memory.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

const QString kUuid = QStringLiteral("uuid");
const QString kName = QStringLiteral("name");
const QString kAlias = QStringLiteral("alias");
const QString kHomeKit = QStringLiteral("homekit");

// A member given as null is treated exactly like one that is missing.
bool absent(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

// The whole file, or none when it cannot be read.
std::optional<QByteArray> readFile(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    // Checking the size before reading means an oversized file is refused without being loaded
    // into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return std::nullopt;
    // One byte past the limit is asked for so that a file which grew after the size check is still
    // caught: it returns limit + 1 bytes and is refused.
    QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// The file's entries when every one is usable: an object with a string
// "name", and "uuid" and "alias" strings and "homekit" a Boolean when present.
std::optional<QJsonArray> decode(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray entries = document.array();
    // Any one bad entry makes the whole result none, so load() moves on to the defaults and save()
    // treats the file as unreadable.
    for (const QJsonValue &entry : entries) {
        if (!entry.isObject())
            return std::nullopt;
        const QJsonObject object = entry.toObject();
        if (!object.value(kName).isString())
            return std::nullopt;
        for (const QString &key : {kUuid, kAlias}) {
            const QJsonValue value = object.value(key);
            if (!absent(value) && !value.isString())
                return std::nullopt;
        }
        const QJsonValue homekit = object.value(kHomeKit);
        if (!absent(homekit) && !homekit.isBool())
            return std::nullopt;
    }
    return entries;
}

DeviceConfig configOf(const QJsonObject &object)
{
    const QString name = object.value(kName).toString();
    const auto uuid = Uuids::parse(object.value(kUuid).toString());
    // A name-based identity keeps the sensor's HomeKit accessory the same
    // from one start to the next until a save writes the real identifier.
    return {uuid ? *uuid : Uuids::nameBased(name), object.value(kAlias).toString(),
            object.value(kHomeKit).toBool(false)};
}

QJsonObject entryOf(const SensorReading &sensor)
{
    // Every member is written, including an empty alias and a false HomeKit flag, so the file
    // always holds all four.
    return {{kAlias, sensor.alias},
            {kHomeKit, sensor.homekit},
            {kName, sensor.name},
            {kUuid, Uuids::text(sensor.id)}};
}

} // namespace

DeviceAliases::DeviceAliases(QString path, QString defaultsPath, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_defaultsPath(std::move(defaultsPath))
{
}

QString DeviceAliases::defaultPath()
{
    return Paths::appSupportFile(QStringLiteral("devices.json"));
}

DeviceConfigMap DeviceAliases::load() const
{
    // A candidate that is missing, unreadable or undecodable is skipped. A user file holding an
    // empty array decodes, so it returns an empty map and the defaults are never read.
    for (const QString &candidate : {m_path, m_defaultsPath}) {
        const auto bytes = readFile(candidate);
        if (!bytes)
            continue;
        const auto entries = decode(*bytes);
        if (!entries)
            continue;
        DeviceConfigMap map;
        for (const QJsonValue &entry : *entries) {
            const QJsonObject object = entry.toObject();
            const QString name = object.value(kName).toString();
            // Only the first entry of a name is kept, and later duplicates are ignored.
            if (!map.contains(name))
                map.insert(name, configOf(object));
        }
        return map;
    }
    return {};
}

void DeviceAliases::save(const QList<SensorReading> &sensors)
{
    // With no path nothing is written, but saved() still fires so that listeners reload.
    if (m_path.isEmpty()) {
        emit saved();
        return;
    }

    QJsonArray entries;
    QSet<QString> listed;
    for (const SensorReading &sensor : sensors) {
        // Every live name counts as listed, even one not written back. A non-Bluetooth sensor
        // whose alias was cleared is neither written nor kept from the old file, so its entry
        // disappears.
        listed.insert(sensor.name);
        if (sensor.source == SensorSource::govee || !sensor.alias.isEmpty())
            entries.append(entryOf(sensor));
    }

    // With no existing file there is nothing to merge or set aside.
    if (QFileInfo::exists(m_path)) {
        const auto bytes = readFile(m_path);
        const auto previous = bytes ? decode(*bytes) : std::nullopt;
        if (previous) {
            for (const QJsonValue &entry : *previous) {
                // Old entries for names absent from the live list follow the new ones, in their
                // file order.
                if (!listed.contains(entry.toObject().value(kName).toString()))
                    entries.append(entry);
            }
        } else {
            // Keep what could not be understood rather than overwrite it. A
            // copy, so the file stays in place until the new one is written.
            const QString kept = m_path + QStringLiteral(".bad");
            QString error;
            // When the file cannot be copied aside, the save is abandoned and the file is left
            // untouched.
            if (!AtomicFile::copy(m_path, kept, &error)) {
                Diagnostics::log(QStringLiteral("[Devices] Could not keep unreadable ") + m_path
                                 + QStringLiteral(" (") + error + QStringLiteral("); not saved"));
                emit saved();
                return;
            }
            Diagnostics::log(QStringLiteral("[Devices] Kept unreadable settings file as ") + kept);
        }
    }

    // The result of mkpath is not checked here; the write below either succeeds or logs its own
    // error.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    if (!AtomicFile::write(m_path, QJsonDocument(entries).toJson(QJsonDocument::Indented), &error))
        Diagnostics::log(QStringLiteral("[Devices] Could not save ") + m_path + QStringLiteral(": ")
                         + error + QStringLiteral("; the previous file is kept"));
    // Emitted after a failed write too, so listeners always reload.
    emit saved();
}
