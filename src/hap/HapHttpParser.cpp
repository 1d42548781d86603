/*
 * Feeds appended bytes to llhttp and builds one request at a time from its callbacks, which find
 * this object through llhttp_t::data. onMessageComplete pauses llhttp, so next() can hand back the
 * finished request and drop only the bytes it used, leaving pipelined bytes in m_pending for the
 * next call. The header and body bounds are checked in the callbacks. Once a bound is broken or
 * llhttp reports an error, m_error is set and every later next() returns Error.
 */
#include "hap/HapHttpParser.h"

namespace {
HapHttpParser *self(llhttp_t *parser)
{
    return static_cast<HapHttpParser *>(parser->data);
}
} // namespace

HapHttpParser::HapHttpParser()
{
    llhttp_settings_init(&m_settings);
    m_settings.on_message_begin = &HapHttpParser::onMessageBegin;
    m_settings.on_url = &HapHttpParser::onUrl;
    m_settings.on_header_field = &HapHttpParser::onHeaderField;
    m_settings.on_header_value = &HapHttpParser::onHeaderValue;
    m_settings.on_headers_complete = &HapHttpParser::onHeadersComplete;
    m_settings.on_body = &HapHttpParser::onBody;
    m_settings.on_message_complete = &HapHttpParser::onMessageComplete;
    llhttp_init(&m_parser, HTTP_REQUEST, &m_settings);
    // self() casts this back in every callback, so it must be set before the first llhttp_execute.
    m_parser.data = this;
}

HapHttpParser::Result HapHttpParser::next(HapHttpRequest *request, QString *error)
{
    if (!m_error.isEmpty()) {
        if (error)
            *error = m_error;
        return Result::Error;
    }
    if (m_pending.isEmpty())
        return Result::NeedMore;
    const llhttp_errno_t rc = llhttp_execute(&m_parser, m_pending.constData(), size_t(m_pending.size()));
    // The pause from onMessageComplete: the error position is just past the request. With 30 bytes
    // pending and a request ending at byte 20, 20 bytes go and 10 stay to be parsed on the next
    // call.
    if (rc == HPE_PAUSED && m_complete) {
        const char *stop = llhttp_get_error_pos(&m_parser);
        m_pending.remove(0, stop - m_pending.constData());
        llhttp_resume(&m_parser);
        m_complete = false;
        *request = std::move(m_current);
        m_current = {};
        return Result::Request;
    }
    // llhttp took every byte into its own state (a partial request lives on in m_current and
    // m_url), so feeding them again would parse them twice.
    if (rc == HPE_OK) {
        m_pending.clear();
        return Result::NeedMore;
    }
    // A callback that returned -1 may already have set a more precise message; keep it.
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1: %2").arg(QString::fromLatin1(llhttp_errno_name(rc)),
                                               QString::fromLatin1(llhttp_get_error_reason(&m_parser)));
    if (error)
        *error = m_error;
    return Result::Error;
}

QByteArray HapHttpParser::takeUnparsed()
{
    return std::exchange(m_pending, {});
}

bool HapHttpParser::countHeaderBytes(size_t length)
{
    // Clamped before the int cast so a huge length cannot overflow the count; one byte over the
    // bound is enough to fail. Example: 8190 counted plus 5 gives 8195, above 8192.
    m_headerBytes += int(std::min<size_t>(length, MaxHeaderBytes + 1));
    if (m_headerBytes > MaxHeaderBytes) {
        m_error = QStringLiteral("request headers exceed %1 bytes").arg(MaxHeaderBytes);
        return false;
    }
    return true;
}

int HapHttpParser::onMessageBegin(llhttp_t *parser)
{
    auto *p = self(parser);
    p->m_current = {};
    p->m_url.clear();
    // The bound applies to each request on its own.
    p->m_headerBytes = 0;
    p->m_inMessage = true;
    p->m_lastWasValue = false;
    return 0;
}

int HapHttpParser::onUrl(llhttp_t *parser, const char *at, size_t length)
{
    auto *p = self(parser);
    if (!p->countHeaderBytes(length))
        return -1;
    p->m_url.append(at, qsizetype(length));
    return 0;
}

int HapHttpParser::onHeaderField(llhttp_t *parser, const char *at, size_t length)
{
    auto *p = self(parser);
    // llhttp may deliver one field in several pieces; only a preceding value, or no header yet,
    // starts a new one.
    const bool newHeader = p->m_current.headers.isEmpty() || p->m_lastWasValue;
    // ": " and the line end count as well.
    if (!p->countHeaderBytes(length + (newHeader ? 4 : 0)))
        return -1;
    if (newHeader)
        p->m_current.headers.append(QPair<QByteArray, QByteArray>());
    p->m_current.headers.last().first.append(at, qsizetype(length));
    p->m_lastWasValue = false;
    return 0;
}

int HapHttpParser::onHeaderValue(llhttp_t *parser, const char *at, size_t length)
{
    auto *p = self(parser);
    if (!p->countHeaderBytes(length))
        return -1;
    if (p->m_current.headers.isEmpty())
        return -1;
    p->m_current.headers.last().second.append(at, qsizetype(length));
    p->m_lastWasValue = true;
    return 0;
}

int HapHttpParser::onHeadersComplete(llhttp_t *parser)
{
    auto *p = self(parser);
    // An announced oversize body is refused before any of it arrives; bodies without a length are
    // caught in onBody.
    if ((parser->flags & F_CONTENT_LENGTH) && parser->content_length > quint64(MaxBodyBytes)) {
        p->m_error = QStringLiteral("request body exceeds %1 bytes").arg(MaxBodyBytes);
        return -1;
    }
    p->m_current.method = llhttp_method_name(llhttp_method_t(parser->method));
    // "/characteristics?id=1.2" gives path "/characteristics" and query "id=1.2".
    const qsizetype q = p->m_url.indexOf('?');
    p->m_current.path = q < 0 ? p->m_url : p->m_url.left(q);
    p->m_current.query = q < 0 ? QByteArray() : p->m_url.mid(q + 1);
    return 0;
}

int HapHttpParser::onBody(llhttp_t *parser, const char *at, size_t length)
{
    auto *p = self(parser);
    if (p->m_current.body.size() + qsizetype(length) > MaxBodyBytes) {
        p->m_error = QStringLiteral("request body exceeds %1 bytes").arg(MaxBodyBytes);
        return -1;
    }
    p->m_current.body.append(at, qsizetype(length));
    return 0;
}

int HapHttpParser::onMessageComplete(llhttp_t *parser)
{
    auto *p = self(parser);
    p->m_inMessage = false;
    p->m_complete = true;
    p->m_current.keepAlive = llhttp_should_keep_alive(parser) != 0;
    // Stops llhttp right after this message, so next() yields at most one request per call.
    return HPE_PAUSED;
}
