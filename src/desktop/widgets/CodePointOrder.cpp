/*
 * Compares texts by UTF-32 code points after NFC composition, so precomposed and decomposed
 * letters compare equal; sorting keeps equal texts in order.
 */
#include "desktop/widgets/CodePointOrder.h"

#include <algorithm>

namespace CodePointOrder {

bool less(const QString &a, const QString &b)
{
    return a.normalized(QString::NormalizationForm_C).toStdU32String()
        < b.normalized(QString::NormalizationForm_C).toStdU32String();
}

QStringList sorted(QStringList names)
{
    std::stable_sort(names.begin(), names.end(), less);
    return names;
}

} // namespace CodePointOrder
