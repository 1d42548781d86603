/*
 * Typed readers over the virtual value(). The integer and double readers give zero when the stored
 * value does not convert, so a stored "abc" reads as 0.
 */
#include "platform/Preferences.h"

bool Preferences::boolValue(const QString &key) const
{
    return value(key).toBool();
}

qint64 Preferences::intValue(const QString &key) const
{
    bool ok = false;
    const qint64 v = value(key).toLongLong(&ok);
    return ok ? v : 0;
}

double Preferences::doubleValue(const QString &key) const
{
    bool ok = false;
    const double v = value(key).toDouble(&ok);
    return ok ? v : 0.0;
}

QString Preferences::stringValue(const QString &key) const
{
    return value(key).toString();
}

QByteArray Preferences::bytesValue(const QString &key) const
{
    return value(key).toByteArray();
}
