#include "platform/AtomicFile.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <functional>

#include <unistd.h>

namespace AtomicFile {

namespace {

// Fills `file` through `feed` (false with `error` set on a failure of its
// own), then makes sure the bytes reached the disk before the rename.
bool replace(const QString &path, const std::function<bool(QSaveFile &, QString *)> &feed, QString *error,
             std::optional<QFileDevice::Permissions> permissions)
{
    QSaveFile file(path);
    QString why;
    const auto fail = [&](const QString &reason) {
        file.cancelWriting();
        if (error)
            *error = reason;
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if (permissions && !file.setPermissions(*permissions))
        return fail(file.errorString());
    if (!feed(file, &why))
        return fail(why);
    // The buffered tail is written here; commit() would lose this error.
    if (!file.flush() || file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    // Space that the file system only reserves on the way to the disk can
    // still run out here.
    if (::fdatasync(file.handle()) != 0 && errno != EINVAL)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

bool writeAll(QSaveFile &file, const QByteArray &bytes, QString *error)
{
    if (file.write(bytes) == bytes.size())
        return true;
    *error = file.errorString();
    return false;
}

} // namespace

bool write(const QString &path, const QByteArray &data, QString *error,
           std::optional<QFileDevice::Permissions> permissions)
{
    return replace(
        path, [&data](QSaveFile &file, QString *why) { return writeAll(file, data, why); }, error,
        permissions);
}

bool copy(const QString &from, const QString &to, QString *error,
          std::optional<QFileDevice::Permissions> permissions)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        if (error)
            *error = source.errorString();
        return false;
    }
    const auto feed = [&source](QSaveFile &file, QString *why) {
        constexpr qint64 chunk = 64 * 1024;
        while (!source.atEnd()) {
            const QByteArray bytes = source.read(chunk);
            if (source.error() != QFileDevice::NoError) {
                *why = source.errorString();
                return false;
            }
            if (bytes.isEmpty())
                break;
            if (!writeAll(file, bytes, why))
                return false;
        }
        return true;
    };
    return replace(to, feed, error, permissions);
}

} // namespace AtomicFile
