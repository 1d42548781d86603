#pragma once

#include <QString>
#include <QVariant>

// The application's user defaults. A missing key reads as false, zero, empty
// or an invalid QVariant. Safe to use from any thread.
class Preferences
{
public:
    virtual ~Preferences() = default;

    virtual QVariant value(const QString &key) const = 0;
    // Both write the file at once. False when the file could not be written:
    // then a line says why, and the key keeps the value the file has.
    [[nodiscard]] virtual bool setValue(const QString &key, const QVariant &value) = 0;
    [[nodiscard]] virtual bool remove(const QString &key) = 0;
    virtual bool contains(const QString &key) const = 0;
    // The settings file when it is there but could not be read (so every key
    // reads as missing and no write is made); empty otherwise.
    virtual QString unreadableFile() const { return {}; }

    bool boolValue(const QString &key) const;
    qint64 intValue(const QString &key) const;
    double doubleValue(const QString &key) const;
    QString stringValue(const QString &key) const;
    QByteArray bytesValue(const QString &key) const;
};
