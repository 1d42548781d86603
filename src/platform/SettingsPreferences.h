#pragma once

#include "platform/Preferences.h"

#include <QSettings>

#include <mutex>

// Preferences kept in a QSettings file; every write reaches the disk at once.
class SettingsPreferences final : public Preferences
{
public:
    // The standard file: $XDG_CONFIG_HOME/Mirovane/Kestrune.conf.
    SettingsPreferences();
    // A given file, for tests and tools.
    explicit SettingsPreferences(const QString &fileName);

    QVariant value(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;

private:
    mutable std::mutex m_mutex;
    mutable QSettings m_settings;
};
