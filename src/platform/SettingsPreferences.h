#pragma once

#include "platform/Preferences.h"

#include <QString>
#include <QVariantMap>

#include <optional>

#include <mutex>

// Preferences kept in an INI file that QSettings reads. Every write replaces
// the file through one checked atomic write and is in memory only once it is
// on disk: QSettings' own sync() reports nothing and, on a full disk, can
// replace the file with an empty one. A file that is there but cannot be
// read is reported once and never written over.
class SettingsPreferences final : public Preferences
{
public:
    // The standard file: $XDG_CONFIG_HOME/Mirovane/Kestrune.ini.
    SettingsPreferences();
    // A given file, for tests and tools.
    explicit SettingsPreferences(const QString &fileName);

    QVariant value(const QString &key) const override;
    [[nodiscard]] bool setValue(const QString &key, const QVariant &value) override;
    [[nodiscard]] bool remove(const QString &key) override;
    bool contains(const QString &key) const override;
    QString unreadableFile() const override;

    const QString &fileName() const { return m_fileName; }

    // The file's text for `values`, in the INI form QSettings reads back to
    // the same values (booleans, numbers, text and bytes); none for a value
    // of another type.
    [[nodiscard]] static std::optional<QByteArray> encode(const QVariantMap &values, QString *error);

private:
    [[nodiscard]] bool store(const QVariantMap &values);

    const QString m_fileName;
    mutable std::mutex m_mutex;
    QVariantMap m_values; // what the file holds
    // Why the file that is there could not be read; while it is set every
    // key reads as missing and nothing is written.
    const QString m_unreadable;
};
