/*
 * Derives the program's folders from Qt's standard locations. appSupportFile() joins a name onto
 * the data folder after asking for that folder to be created.
 */
#include "platform/Paths.h"

#include <QDir>
#include <QStandardPaths>

QString Paths::appSupportDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Mirovane");
}

QString Paths::documentsDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString Paths::appSupportFile(const QString &name)
{
    const QString dir = appSupportDir();
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}
