#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The JSON interface's answers are written by hand, member by member, without
// whitespace, as UTF-8; these are the pieces they are built from and the one
// lookup the title post needs.
namespace JsonText {

// Appends a text value between double quotes. Backslash, double quote and
// every control character are escaped, so any sensor name gives valid JSON.
void appendQuoted(QByteArray &out, const QString &text);
QByteArray quoted(const QString &text);

// Appends a value with one decimal ("%.1f" rounding) and a point as the
// decimal mark whatever the locale; a value that is not finite is null.
void appendOneDecimal(QByteArray &out, double value);
QByteArray oneDecimal(double value);

// The text value of the first member `"key": "..."` in `text`, unescaped as
// JSON. None when no such member with a text value is found. The scan is
// linear in the text's length.
std::optional<QString> stringMember(const QString &key, const QString &text);

} // namespace JsonText
