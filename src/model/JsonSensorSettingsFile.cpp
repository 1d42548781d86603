#include "model/JsonSensorSettingsFile.h"

#include "platform/AtomicFile.h"
#include "platform/Diagnostics.h"
#include "platform/KeptCopy.h"
#include "platform/Paths.h"
#include "platform/ReadableFile.h"
#include "platform/Uuids.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace {

// Far beyond any real settings file; a larger file is not read into memory.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

const QString kUuid = QStringLiteral("uuid");
const QString kName = QStringLiteral("name");
const QString kAlias = QStringLiteral("alias");
const QString kHomeKit = QStringLiteral("homekit");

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
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return std::nullopt;
    // What the file holds, and one byte more to see one at the limit that
    // grew past it: asking for the limit itself allocates all of it on
    // every load.
    QByteArray bytes = file.read(std::min(file.size(), kMaxFileBytes) + 1);
    if (bytes.size() > kMaxFileBytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// Why one entry cannot be used, or empty when it can: an object with a
// string "name", "uuid" and "alias" strings and "homekit" a Boolean when
// present.
QString entryProblem(const QJsonValue &entry)
{
    if (!entry.isObject())
        return QStringLiteral("not an object");
    const QJsonObject object = entry.toObject();
    if (!object.value(kName).isString())
        return QStringLiteral("no \"name\"");
    for (const QString &key : {kUuid, kAlias}) {
        const QJsonValue value = object.value(key);
        if (!absent(value) && !value.isString())
            return QStringLiteral("\"%1\" is not a string").arg(key);
    }
    const QJsonValue homekit = object.value(kHomeKit);
    if (!absent(homekit) && !homekit.isBool())
        return QStringLiteral("\"homekit\" is not true or false");
    return {};
}

struct Decoded
{
    QJsonArray entries; // the usable ones, in file order
    QStringList skipped; // one text per entry left out
};

// The file's usable entries; none when it is not a JSON array at all.
std::optional<Decoded> decode(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    Decoded decoded;
    const QJsonArray entries = document.array();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QString problem = entryProblem(entries.at(i));
        if (problem.isEmpty()) {
            decoded.entries.append(entries.at(i));
            continue;
        }
        const QJsonValue name = entries.at(i).toObject().value(kName);
        decoded.skipped.append(
            name.isString() ? QStringLiteral("entry %1 (\"%2\": %3)").arg(i + 1).arg(name.toString(), problem)
                            : QStringLiteral("entry %1 (%2)").arg(i + 1).arg(problem));
    }
    return decoded;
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

// The first entry of each name wins.
DeviceConfigMap mapOf(const QJsonArray &entries)
{
    DeviceConfigMap map;
    for (const QJsonValue &entry : entries) {
        const QJsonObject object = entry.toObject();
        const QString name = object.value(kName).toString();
        if (!map.contains(name))
            map.insert(name, configOf(object));
    }
    return map;
}

QJsonObject entryOf(const SensorReading &sensor)
{
    return {{kAlias, sensor.alias},
            {kHomeKit, sensor.homekit},
            {kName, sensor.name},
            {kUuid, Uuids::text(sensor.id)}};
}

} // namespace

JsonSensorSettingsFile::JsonSensorSettingsFile(QString path, QString defaultsPath, QObject *parent)
    : QObject(parent)
    , m_path(std::move(path))
    , m_defaultsPath(std::move(defaultsPath))
{
}

QString JsonSensorSettingsFile::defaultPath()
{
    return Paths::appSupportFile(QStringLiteral("devices.json"));
}

QString JsonSensorSettingsFile::unreadable() const
{
    return ReadableFile::problem(m_path, kMaxFileBytes);
}

DeviceConfigMap JsonSensorSettingsFile::load() const
{
    if (const QString problem = unreadable(); !problem.isEmpty())
        report(QStringLiteral("Could not read %1 (%2); it is left as it is and not saved over until it "
                              "can be read")
                   .arg(m_path, problem));
    for (const QString &candidate : {m_path, m_defaultsPath}) {
        const auto bytes = readFile(candidate);
        if (!bytes)
            continue;
        const auto decoded = decode(*bytes);
        if (!decoded) {
            if (candidate == m_path)
                report(QStringLiteral("Could not read %1 (not a JSON array); it is kept as it is "
                                      "until the next save sets it aside")
                           .arg(candidate));
            continue;
        }
        if (candidate == m_path && !decoded->skipped.isEmpty())
            report(QStringLiteral("Skipped %1 unusable of %2 entries in %3: %4")
                       .arg(decoded->skipped.size())
                       .arg(decoded->skipped.size() + decoded->entries.size())
                       .arg(candidate, decoded->skipped.join(QStringLiteral(", "))));
        return mapOf(decoded->entries);
    }
    return {};
}

SensorSettingsFile::Saved JsonSensorSettingsFile::readSaved() const
{
    if (m_path.isEmpty() || !QFileInfo(m_path).exists())
        return {Saved::State::missing, {}};
    const auto bytes = readFile(m_path);
    const auto decoded = bytes ? decode(*bytes) : std::nullopt;
    if (!decoded || !decoded->skipped.isEmpty())
        return {Saved::State::unusable, {}};
    return {Saved::State::read, mapOf(decoded->entries)};
}

void JsonSensorSettingsFile::report(const QString &message) const
{
    // Every reader loads the file again; the same fault is told once.
    if (message == m_lastReport)
        return;
    m_lastReport = message;
    Diagnostics::log(LogArea::Devices, message);
}

bool JsonSensorSettingsFile::save(const QList<SensorReading> &sensors)
{
    if (m_path.isEmpty()) {
        emit saved();
        return false;
    }

    if (const QString problem = unreadable(); !problem.isEmpty()) {
        // Its entries of the sensors not listed now would be lost.
        Diagnostics::log(
            LogArea::Devices,
            QStringLiteral("Could not save %1: it cannot be read (%2); the previous file is kept")
                .arg(m_path, problem));
        emit saved();
        return false;
    }

    QJsonArray entries;
    QSet<QString> listed;
    for (const SensorReading &sensor : sensors) {
        listed.insert(sensor.name);
        if (sensor.source == SensorSource::govee || !sensor.alias.isEmpty())
            entries.append(entryOf(sensor));
    }

    if (QFileInfo::exists(m_path)) {
        const auto bytes = readFile(m_path);
        const auto previous = bytes ? decode(*bytes) : std::nullopt;
        if (previous) {
            for (const QJsonValue &entry : previous->entries) {
                if (!listed.contains(entry.toObject().value(kName).toString()))
                    entries.append(entry);
            }
        }
        if (!previous || !previous->skipped.isEmpty()) {
            // Keep what could not be understood rather than overwrite it. A
            // copy, so the file stays in place until the new one is written.
            QString error;
            const QString kept = KeptCopy::nextPath(m_path);
            if (!AtomicFile::copy(m_path, kept, &error)) {
                Diagnostics::log(LogArea::Devices,
                                 QStringLiteral("Could not keep unreadable ") + m_path + QStringLiteral(" (")
                                     + error + QStringLiteral("); not saved"));
                emit saved();
                return false;
            }
            Diagnostics::log(LogArea::Devices, QStringLiteral("Kept unreadable settings file as ") + kept);
        }
    }

    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QString error;
    const bool written =
        AtomicFile::write(m_path, QJsonDocument(entries).toJson(QJsonDocument::Indented), &error);
    if (!written)
        Diagnostics::log(LogArea::Devices,
                         QStringLiteral("Could not save ") + m_path + QStringLiteral(": ") + error
                             + QStringLiteral("; the previous file is kept"));
    emit saved();
    return written;
}
