#include "desktop/widgets/PlainText.h"

#include <QTextDocument>

namespace PlainText {

QString toolTip(const QString &name)
{
    // QToolTip decides with the same test; a text it shows as plain stays
    // as it is, so it also reads back unchanged.
    if (!Qt::mightBeRichText(name))
        return name;
    return Qt::convertFromPlainText(name, Qt::WhiteSpacePre);
}

QString mnemonicSafe(const QString &name)
{
    QString text = name;
    return text.replace(QLatin1Char('&'), QStringLiteral("&&")).replace(QLatin1Char('\t'), QLatin1Char(' '));
}

QString windowTitle(const QString &name)
{
    QString text = name;
    return text.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

} // namespace PlainText
