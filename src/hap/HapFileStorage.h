#pragma once

#include <QByteArray>
#include <QString>

// The pairing file at one path: read whole, written whole and replaced
// atomically, readable by its owner alone.
class HapFileStorage
{
public:
    explicit HapFileStorage(QString path);

    struct ReadResult
    {
        enum class Status { Ok, Missing, Failed } status = Status::Failed;
        QByteArray data;
        QString error;
    };

    // Files beyond this size are not read: they cannot be a pairing file.
    static constexpr qint64 MaxSize = 4 * 1024 * 1024;

    const QString &path() const { return m_path; }
    ReadResult read() const;
    [[nodiscard]] bool write(const QByteArray &data, QString *error = nullptr) const;
    // Moves the file aside as the first free one of "<path>.bad",
    // "<path>.bad.2", ..., never over an earlier copy. Returns where it went;
    // empty with `error` set when it stayed.
    [[nodiscard]] QString keepBadCopy(QString *error = nullptr) const;

private:
    QString m_path;
};
