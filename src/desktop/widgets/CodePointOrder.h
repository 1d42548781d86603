#pragma once

#include <QString>
#include <QStringList>

// Plain text order: Unicode code points after canonical composition, with no
// locale rules ("Attic" < "Basement" < "attic").
namespace CodePointOrder {

bool less(const QString &a, const QString &b);
// `names` sorted ascending in that order; equal texts keep their order.
QStringList sorted(QStringList names);

} // namespace CodePointOrder
