#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <llhttp.h>

struct HapHttpRequest
{
    QByteArray method; // "GET", "PUT", "POST"...
    QByteArray path; // without the query
    QByteArray query; // after "?", may be empty
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // False for "Connection: close" and for HTTP/1.0 without keep-alive: the
    // connection ends after the answer.
    bool keepAlive = true;
};

// HTTP/1.1 requests parsed with llhttp, one at a time, within fixed bounds:
// the request line and headers together at most MaxHeaderBytes, the body at
// most MaxBodyBytes.
class HapHttpParser
{
public:
    static constexpr int MaxHeaderBytes = 8 * 1024;
    static constexpr int MaxBodyBytes = 64 * 1024;

    HapHttpParser();
    HapHttpParser(const HapHttpParser &) = delete;
    HapHttpParser &operator=(const HapHttpParser &) = delete;

    enum class Result { NeedMore, Request, Error };

    void append(const QByteArray &bytes) { m_pending.append(bytes); }
    // The next complete request, parsing what was appended; bytes after it
    // stay for the next call (see takeUnparsed()).
    [[nodiscard]] Result next(HapHttpRequest *request, QString *error = nullptr);
    // Bytes appended but not parsed yet (after the last complete request).
    QByteArray takeUnparsed();
    // A request has begun but is not complete.
    bool inRequest() const { return m_inMessage || !m_pending.isEmpty(); }

private:
    static int onMessageBegin(llhttp_t *parser);
    static int onUrl(llhttp_t *parser, const char *at, size_t length);
    static int onHeaderField(llhttp_t *parser, const char *at, size_t length);
    static int onHeaderValue(llhttp_t *parser, const char *at, size_t length);
    static int onHeadersComplete(llhttp_t *parser);
    static int onBody(llhttp_t *parser, const char *at, size_t length);
    static int onMessageComplete(llhttp_t *parser);
    bool countHeaderBytes(size_t length);

    llhttp_settings_t m_settings;
    llhttp_t m_parser;
    QByteArray m_pending;
    HapHttpRequest m_current;
    QByteArray m_url;
    int m_headerBytes = 0;
    bool m_inMessage = false;
    bool m_complete = false;
    bool m_lastWasValue = false;
    QString m_error;
};
