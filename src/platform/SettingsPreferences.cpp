#include "platform/SettingsPreferences.h"

SettingsPreferences::SettingsPreferences()
    : m_settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Mirovane"),
                 QStringLiteral("Kestrune"))
{
}

SettingsPreferences::SettingsPreferences(const QString &fileName)
    : m_settings(fileName, QSettings::IniFormat)
{
}

QVariant SettingsPreferences::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_settings.value(key);
}

void SettingsPreferences::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    m_settings.setValue(key, value);
    m_settings.sync();
}

void SettingsPreferences::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_settings.remove(key);
    m_settings.sync();
}

bool SettingsPreferences::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_settings.contains(key);
}
