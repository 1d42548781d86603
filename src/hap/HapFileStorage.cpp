#include "hap/HapFileStorage.h"

#include "platform/AtomicFile.h"
#include "platform/KeptCopy.h"

#include <QFile>
#include <QFileInfo>

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

HapFileStorage::HapFileStorage(QString path)
    : m_path(std::move(path))
{
}

HapFileStorage::ReadResult HapFileStorage::read() const
{
    ReadResult result;
    QFile file(m_path);
    if (!file.exists()) {
        result.status = ReadResult::Status::Missing;
        result.error = QStringLiteral("the file does not exist");
        return result;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    if (file.size() > MaxSize) {
        // Readable, but not a pairing file: the caller treats it as undecodable.
        result.status = ReadResult::Status::Ok;
        return result;
    }
    result.data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.error = file.errorString();
        result.data.clear();
        return result;
    }
    result.status = ReadResult::Status::Ok;
    return result;
}

bool HapFileStorage::write(const QByteArray &data, QString *error) const
{
    return AtomicFile::write(m_path, data, error, ownerOnly);
}

QString HapFileStorage::keepBadCopy(QString *error) const
{
    // Moved, not copied: nothing can fail for want of room, and the fresh
    // identity's file takes its place.
    return KeptCopy::keep(m_path, error);
}
