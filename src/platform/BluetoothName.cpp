#include "platform/BluetoothName.h"

#include <QStringDecoder>

namespace {
constexpr qsizetype kMaxNameBytes = 248;
}

QString BluetoothName::fromRadio(const QByteArray &bytes)
{
    QByteArray cut = bytes.left(kMaxNameBytes);
    const qsizetype nul = cut.indexOf('\0');
    if (nul >= 0)
        cut.truncate(nul);
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(cut);
    // A character cut in half at the byte limit decodes to a trailing U+FFFD; drop it.
    if (bytes.size() > kMaxNameBytes && text.endsWith(QChar::ReplacementCharacter))
        text.chop(1);
    return text;
}

QString BluetoothName::fromRadio(const QString &text)
{
    return fromRadio(text.toUtf8());
}
