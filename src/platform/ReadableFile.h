#pragma once

#include <QString>

// A state file that is there but cannot be read is not a missing one: what
// it holds is the user's, and writing defaults over it would lose it.
namespace ReadableFile {

// Why the file at `path` cannot be read whole (no permission, a folder in
// its place, larger than `maxBytes`); empty when it can, or when there is
// nothing at `path`.
QString problem(const QString &path, qint64 maxBytes);

} // namespace ReadableFile
