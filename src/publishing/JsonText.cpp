#include "publishing/JsonText.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace JsonText {

void appendQuoted(QByteArray &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out += '"';
    // Works byte by byte on UTF-8; every byte of a multi-byte sequence is 0x80 or above, so it
    // matches no escape case, and uchar(c) keeps it out of the control branch, so it is copied
    // unchanged.
    for (char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (uchar(c) < 0x20) {
                out += "\\u00";
                out += hex[uchar(c) >> 4];
                out += hex[uchar(c) & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

QByteArray quoted(const QString &text)
{
    QByteArray out;
    appendQuoted(out, text);
    return out;
}

void appendOneDecimal(QByteArray &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[400]; // the longest finite double in fixed notation fits
    // Fixed notation with precision 1 rounds as printf's %.1f does and ignores the locale, e.g.
    // 21.46 gives "21.5".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    out.append(buffer, result.ptr - buffer);
}

QByteArray oneDecimal(double value)
{
    QByteArray out;
    appendOneDecimal(out, value);
    return out;
}

namespace {

// Four hex digits at `at`, or -1.
int hexQuad(QStringView text, qsizetype at)
{
    if (at + 4 > text.size())
        return -1;
    const QStringView digits = text.mid(at, 4);
    for (QChar c : digits)
        if (c.unicode() > 0x7f || !std::isxdigit(c.unicode()))
            return -1;
    return digits.toInt(nullptr, 16);
}

// Unescapes the raw inside of a JSON text value. An escape JSON does not know
// is kept as it stands; a lone surrogate becomes U+FFFD.
QString unescape(QStringView raw)
{
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QChar c = raw[i];
        // A backslash as the very last character has nothing to escape and is copied as it stands.
        if (c != u'\\' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        QChar e = raw[i + 1];
        switch (e.unicode()) {
        case u'"':
            out += u'"';
            ++i;
            continue;
        case u'\\':
            out += u'\\';
            ++i;
            continue;
        case u'/':
            out += u'/';
            ++i;
            continue;
        case u'b':
            out += u'\b';
            ++i;
            continue;
        case u'f':
            out += u'\f';
            ++i;
            continue;
        case u'n':
            out += u'\n';
            ++i;
            continue;
        case u'r':
            out += u'\r';
            ++i;
            continue;
        case u't':
            out += u'\t';
            ++i;
            continue;
        case u'u': {
            int unit = hexQuad(raw, i + 2);
            if (unit < 0)
                break;
            i += 5;
            if (QChar::isHighSurrogate(unit) && i + 2 < raw.size() && raw[i + 1] == u'\\'
                && raw[i + 2] == u'u') {
                int low = hexQuad(raw, i + 3);
                if (low >= 0 && QChar::isLowSurrogate(low)) {
                    out += QChar(unit);
                    out += QChar(low);
                    // Skips the six characters of the second escape, leaving i on its last hex
                    // digit.
                    i += 6;
                    continue;
                }
            }
            out += QChar::isSurrogate(unit) ? QChar(QChar::ReplacementCharacter) : QChar(unit);
            continue;
        }
        default:
            break;
        }
        // Not an escape JSON knows: keep both characters.
        out += c;
        out += e;
        ++i;
    }
    return out;
}

} // namespace

std::optional<QString> stringMember(const QString &key, const QString &text)
{
    const QString needle = u'"' + key + u'"';
    const qsizetype n = text.size();
    qsizetype from = 0;
    while (true) {
        const qsizetype found = text.indexOf(needle, from);
        if (found < 0)
            return std::nullopt;
        // Searching again from found + 1 means a key text that appears as a value, with no colon
        // after it, is passed over and the search continues.
        from = found + 1;
        qsizetype i = found + needle.size();
        while (i < n && text[i].isSpace())
            ++i;
        if (i >= n || text[i] != u':')
            continue;
        ++i;
        while (i < n && text[i].isSpace())
            ++i;
        if (i >= n || text[i] != u'"')
            continue;
        const qsizetype start = ++i;
        // Steps over each escaped character so that an escaped quote does not end the value. A
        // lone backslash at the very end stops the scan, and no closing quote is found.
        while (i < n && text[i] != u'"') {
            if (text[i] == u'\\') {
                if (i + 1 >= n)
                    break;
                ++i;
            }
            ++i;
        }
        // No closing quote before the end: no later member can close either,
        // since every later quote lies inside this unterminated value.
        if (i >= n || text[i] != u'"')
            return std::nullopt;
        return unescape(QStringView(text).mid(start, i - start));
    }
}

} // namespace JsonText
