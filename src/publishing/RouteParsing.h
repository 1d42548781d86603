#pragma once

#include "model/HistorySeries.h"

#include <QHash>
#include <QString>

#include <optional>

// Reading the parts of a request the dashboard's routes look at. Requests are
// parsed by hand; nothing here allocates more than the text it is given.
namespace RouteParsing {

struct Target
{
    QString path;
    QHash<QString, QString> query; // nothing percent-decoded; "+" stays "+"
};

// Splits a request target at its first "?"; the query's "&"-separated parts
// of the form key=value set entries, a later key replacing an earlier one.
Target splitURI(const QString &target);

// The percent-decoded text, or none when the escapes are malformed or the
// decoded bytes are not UTF-8.
std::optional<QString> percentDecoded(const QString &text);

// The history window a range word names (case-insensitive); `day` for any
// word it does not know.
TimeRange timeRange(const QString &word);

} // namespace RouteParsing
