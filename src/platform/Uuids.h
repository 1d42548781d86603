#pragma once

#include <QString>
#include <QUuid>

#include <optional>

namespace Uuids {

// Upper-case text without braces: "1B4E28BA-2FA1-11D2-883F-0016D3CCA427".
QString text(const QUuid &uuid);

// Strict parse of the 36-character form (either case); nothing else.
[[nodiscard]] std::optional<QUuid> parse(const QString &text);

// A version-5 (SHA-1 name-based) UUID in the program's own namespace: the
// same name gives the same identity on every run.
QUuid nameBased(const QString &name);
QUuid nameBased(const QByteArray &name);

} // namespace Uuids
