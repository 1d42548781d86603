#pragma once

#include "model/DeviceConfig.h"
#include "model/SensorSettingsFile.h"

#include <QObject>
#include <QString>

// The per-sensor settings file, devices.json: each sensor's alias, HomeKit
// flag and accessory identity, keyed by the sensor's advertised name.
//
// The file is one JSON array of objects with the members "uuid", "name",
// "alias" and "homekit". A member given as null counts as absent; an entry
// without "name" or with a member of the wrong type is skipped (one line
// says which), the others are used. Writes replace the file atomically.
// Main thread only.
//
// After every save() the object emits saved(); whoever keeps a map of its
// own (the Bluetooth scanner) connects to it and calls load() again.
class JsonSensorSettingsFile
    : public QObject
    , public SensorSettingsFile
{
    Q_OBJECT
public:
    // `path` is the user's file (empty when no location could be found);
    // `defaultsPath` a read-only default shipped with the program, read only
    // when the user's file is missing or unusable. No default is shipped, so
    // the default path names nothing unless a caller points it at a file.
    explicit JsonSensorSettingsFile(QString path,
                                    QString defaultsPath = QStringLiteral(":/defaults/devices.json"),
                                    QObject *parent = nullptr);

    // Paths::appSupportFile("devices.json").
    static QString defaultPath();

    const QString &path() const { return m_path; }

    // The map from advertised name to its settings, read afresh from the
    // user's file, else from the default, else empty. The first entry of a
    // name wins. An entry without a valid "uuid" gets a name-based identity,
    // the same at every load. A user file holding an empty array gives an
    // empty map without consulting the default.
    DeviceConfigMap load() const;

    // Why the user's file, which is there, cannot be read (no permission, a
    // folder in its place, over 16 MiB); empty when it can or is missing.
    // While it cannot, load() says so in a line and save() refuses.
    QString unreadable() const;

    // Rewrites the user's file from the live list: every Bluetooth sensor and
    // every other sensor that has an alias, in list order, then the earlier
    // usable entries of sensors that are not listed at all. A user file that
    // exists but cannot be read, decoded or holds an unusable entry is first
    // copied aside as a numbered "devices.json.bad" copy. A
    // failed write leaves the previous file in place and writes a diagnostic
    // line. Emits saved() at the end.
    [[nodiscard]] bool save(const QList<SensorReading> &sensors) override;
    Saved readSaved() const override;

signals:
    // save() has finished; the file now holds what was saved (or what it
    // held before, when the write failed).
    void saved();

private:
    void report(const QString &line) const;

    QString m_path;
    QString m_defaultsPath;
    mutable QString m_lastReport;
};
