/*
 * Collects the bytes of one request in a buffer. append caps what it keeps once the header is
 * found, then calls frame. frame looks for the blank line, decodes the header as UTF-8, reads its
 * Content-Length, checks both limits and reports complete once the buffer holds the whole body.
 * body, takeBody and discardBody act on that buffer afterwards, and the static helpers read the
 * header text.
 */
#include "publishing/WebServerFramer.h"

#include <QList>
#include <QStringDecoder>

#include <charconv>
#include <utility>

namespace {

const QByteArray blankLine = QByteArrayLiteral("\r\n\r\n");

QStringView trimmedSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

// Whether `line` begins with `lowerPrefix` (ASCII lower case), ASCII
// letters compared without case. Every header is looked at this way before
// its answer, so it is done without copying the lines.
bool startsWithAsciiLower(QStringView line, QStringView lowerPrefix)
{
    if (line.size() < lowerPrefix.size())
        return false;
    for (qsizetype i = 0; i < lowerPrefix.size(); ++i) {
        char16_t c = line[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c + (u'a' - u'A'));
        if (c != lowerPrefix[i].unicode())
            return false;
    }
    return true;
}

} // namespace

WebServerFramer::State WebServerFramer::append(const char *data, qsizetype size)
{
    // A final state (complete, rejected or tooLarge) is only repeated, so later bytes change
    // nothing.
    if (m_state != State::incomplete)
        return m_state;
    if (m_bodyStart >= 0) {
        // Keep no more than the announced body.
        const qint64 wanted = m_bodyStart + m_bodyLength - m_buffer.size();
        m_buffer.append(data, qsizetype(std::min<qint64>(wanted, size)));
    } else {
        m_buffer.append(data, size);
    }
    m_state = frame();
    return m_state;
}

WebServerFramer::State WebServerFramer::frame()
{
    if (m_bodyStart < 0) {
        // Only the new bytes (and the three before them) can complete the blank line.
        const qsizetype at = m_buffer.indexOf(blankLine, std::max<qsizetype>(0, m_searched - 3));
        if (at < 0) {
            m_searched = m_buffer.size();
            // Once the buffer reaches the limit plus four bytes with no blank line, any later
            // blank line would start beyond maxHeaderBytes, which the check below rejects, so the
            // request is refused now.
            return m_buffer.size() >= m_limits.maxHeaderBytes + blankLine.size() ? State::rejected
                                                                                 : State::incomplete;
        }
        if (at > m_limits.maxHeaderBytes)
            return State::rejected;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        m_header = utf8(QByteArrayView(m_buffer).first(at));
        // Invalid UTF-8 in the header can never frame.
        if (utf8.hasError())
            return State::rejected;
        m_bodyLength = parseContentLength(m_header);
        m_bodyStart = at + blankLine.size();
        if (m_bodyLength > m_limits.maxBodyBytes) {
            // With the start at 0 and a length of 0, headerFramed() stays true and
            // missingBodyBytes() is 0, while m_header is kept for the caller's screen.
            m_buffer.clear(); // none of the body is kept
            m_bodyStart = 0;
            m_bodyLength = 0;
            return State::tooLarge;
        }
        if (m_buffer.size() > m_bodyStart + m_bodyLength)
            m_buffer.truncate(qsizetype(m_bodyStart + m_bodyLength));
    }
    // A body length of 0 is complete as soon as the header is framed.
    return m_buffer.size() - m_bodyStart >= m_bodyLength ? State::complete : State::incomplete;
}

QByteArray WebServerFramer::body() const
{
    if (m_state != State::complete)
        return {};
    return m_buffer.mid(m_bodyStart, qsizetype(m_bodyLength));
}

QByteArray WebServerFramer::takeBody()
{
    if (m_state != State::complete)
        return {};
    // Removing from the front only moves the start of the data.
    m_buffer.remove(0, m_bodyStart);
    m_bodyStart = 0;
    m_bodyLength = 0;
    return std::exchange(m_buffer, {});
}

void WebServerFramer::discardBody()
{
    m_buffer = QByteArray();
    // The header-framed state is kept, and with a length of 0 no more body bytes are asked for.
    m_bodyStart = m_bodyStart < 0 ? -1 : 0;
    m_bodyLength = 0;
}

qint64 WebServerFramer::parseContentLength(const QString &header)
{
    const std::optional<QString> value = headerValue(QStringLiteral("content-length"), header);
    if (!value)
        return 0;
    QByteArray digits;
    for (QChar c : *value) {
        // Any non-ASCII character gives 0, and the remaining characters are narrowed to bytes for
        // from_chars.
        if (c.unicode() > 0x7f)
            return 0;
        digits += char(c.unicode());
    }
    const char *begin = digits.constData();
    const char *end = begin + digits.size();
    // from_chars takes no '+', so it is skipped here; an empty value, trailing text or an overflow
    // also gives 0.
    if (begin != end && *begin == '+')
        ++begin;
    qint64 length = 0;
    auto [ptr, error] = std::from_chars(begin, end, length);
    if (error != std::errc() || ptr != end)
        return 0;
    return length < 0 ? 0 : length;
}

std::optional<QString> WebServerFramer::headerValue(const QString &name, const QString &header)
{
    const QString prefix = name.toLower() + u':';
    for (QStringView line : QStringView(header).split(u"\r\n")) {
        if (startsWithAsciiLower(line, prefix))
            return trimmedSpacesAndTabs(line.mid(prefix.size())).toString();
    }
    return std::nullopt;
}
