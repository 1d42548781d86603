#pragma once

#include <QString>

// A damaged or unreadable file is never deleted: it is moved aside as
// `<path>.bad`, then `<path>.bad.2`, `<path>.bad.3`, ... so that a file set
// aside earlier is never replaced by a later one, and a person can still
// look at every one of them.
namespace KeptCopy {

// The first of `<path>.bad`, `<path>.bad.2`, ... that does not exist yet.
QString nextPath(const QString &path);

// Moves `path` to nextPath(path) and returns where it went; an empty string
// with `error` set (the system's reason) when the file stayed where it was.
// Never replaces an existing file, even one that appeared meanwhile.
[[nodiscard]] QString keep(const QString &path, QString *error = nullptr);

} // namespace KeptCopy
