#include "platform/KeptCopy.h"

#include <QFile>
#include <QFileInfo>

namespace KeptCopy {

QString nextPath(const QString &path)
{
    QString kept = path + QStringLiteral(".bad");
    for (int n = 2; QFileInfo::exists(kept) || QFileInfo(kept).isSymLink(); ++n)
        kept = path + QStringLiteral(".bad.") + QString::number(n);
    return kept;
}

QString keep(const QString &path, QString *error)
{
    QFile file(path);
    // QFile::rename refuses an existing target, so a copy that appeared
    // between choosing the name and moving is skipped, not replaced.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString kept = nextPath(path);
        if (file.rename(kept))
            return kept;
        if (!file.exists() || !QFileInfo::exists(kept)) {
            if (error)
                *error = file.errorString();
            return QString();
        }
    }
    if (error)
        *error = QStringLiteral("no free name for a kept copy");
    return QString();
}

} // namespace KeptCopy
