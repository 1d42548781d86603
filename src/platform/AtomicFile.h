#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// Replaces a file whole: the bytes go to a temporary file beside it, which
// takes the old file's place only once every byte is known to be on disk.
// A reader sees the old file or the new one, never a mix, and any failure
// (full disk, read-only folder, I/O error) leaves the old file as it was.
//
// Every state file of the program is written through here. QSaveFile alone
// is not enough: Qt 6.4's commit() can report success after the final flush
// failed, and then renames an empty or cut-short file over the old one.
namespace AtomicFile {

// Writes `data` to `path`. `permissions`, when given, apply to the new file
// (from its first byte on); otherwise an existing file's are kept. False with
// `error` set (the system's reason) when the old file was kept.
[[nodiscard]] bool write(const QString &path, const QByteArray &data, QString *error = nullptr,
                         std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// Copies `from` to `to` the same way, replacing what `to` held.
[[nodiscard]] bool copy(const QString &from, const QString &to, QString *error = nullptr,
                        std::optional<QFileDevice::Permissions> permissions = std::nullopt);

} // namespace AtomicFile
