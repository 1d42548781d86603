#include "hap/HapFileStorage.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(data) != data.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

bool HapFileStorage::keepBadCopy(QString *error) const
{
    const QString bad = m_path + QStringLiteral(".bad");
    QFile::remove(bad);
    QFile file(m_path);
    if (!file.copy(bad)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QFile::setPermissions(bad, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}
