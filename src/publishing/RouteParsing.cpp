/*
 * Reads the parts of a request target that the dashboard routes use. splitURI cuts the path from
 * the query and builds a key/value map. percentDecoded gives text only when every escape is well
 * formed and the decoded bytes are UTF-8. timeRange maps a range word to a history window.
 */
#include "publishing/RouteParsing.h"

#include <QStringDecoder>

#include <cctype>

namespace RouteParsing {

Target splitURI(const QString &target)
{
    const qsizetype mark = target.indexOf(u'?');
    if (mark < 0)
        return {target, {}};
    Target result{target.left(mark), {}};
    const QStringView query = QStringView(target).mid(mark + 1);
    for (QStringView part : query.split(u'&', Qt::SkipEmptyParts)) {
        // The first "=" after any leading ones separates key and value; a part
        // without both is ignored.
        qsizetype start = 0;
        // For "==a=1", start is 2 and equals is 3, giving key "a" and value "1"; "a=" and "=" are
        // skipped.
        while (start < part.size() && part[start] == u'=')
            ++start;
        const qsizetype equals = part.indexOf(u'=', start);
        if (equals < 0 || equals + 1 >= part.size())
            continue;
        result.query.insert(part.mid(start, equals - start).toString(), part.mid(equals + 1).toString());
    }
    return result;
}

std::optional<QString> percentDecoded(const QString &text)
{
    if (!text.contains(u'%'))
        return text;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%')
            continue;
        // Every % needs two hex digits after it: "%zz" or a trailing "%4" gives none, while "%41"
        // passes and i skips its digits.
        if (i + 2 >= utf8.size() || !std::isxdigit(uchar(utf8[i + 1])) || !std::isxdigit(uchar(utf8[i + 2])))
            return std::nullopt;
        i += 2;
    }
    const QByteArray bytes = QByteArray::fromPercentEncoding(utf8);
    // Stateless decoding followed by hasError makes bytes that are not valid UTF-8, such as a lone
    // "%ff", give none.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

TimeRange timeRange(const QString &word)
{
    using R = TimeRange;
    static const QHash<QString, R> words{
        {QStringLiteral("hour"), R::hour},   {QStringLiteral("1h"), R::hour},
        {QStringLiteral("6h"), R::sixHours}, {QStringLiteral("6hours"), R::sixHours},
        {QStringLiteral("today"), R::today}, {QStringLiteral("yesterday"), R::yesterday},
        {QStringLiteral("day"), R::day},     {QStringLiteral("1d"), R::day},
        {QStringLiteral("month"), R::month}, {QStringLiteral("1m"), R::month},
        {QStringLiteral("year"), R::year},   {QStringLiteral("1y"), R::year},
    };
    // Lower-cases the word first, so "1H" and "Hour" both give hour; any other word, the empty one
    // included, gives day.
    return words.value(word.toLower(), R::day);
}

} // namespace RouteParsing
