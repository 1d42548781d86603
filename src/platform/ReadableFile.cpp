/*
 * Checks a path step by step, from whether it exists to opening it for reading, and returns the
 * first reason found.
 */
#include "platform/ReadableFile.h"

#include <QFile>
#include <QFileInfo>

QString ReadableFile::problem(const QString &path, qint64 maxBytes)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    // A dangling link is reported as a problem rather than treated as a missing file.
    if (!info.exists())
        return info.isSymLink() ? QStringLiteral("a link to nothing") : QString();
    if (info.isDir())
        return QStringLiteral("a folder is in its place");
    if (info.size() > maxBytes)
        return QStringLiteral("larger than %1 MiB").arg(maxBytes / (1024 * 1024));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return {};
}
