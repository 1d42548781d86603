#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Frames the one request of a connection from the bytes as they arrive: the
// header up to the first blank line, then as many body bytes as its
// Content-Length announces. Bytes beyond that are never looked at.
class WebServerFramer
{
public:
    struct Limits
    {
        qsizetype maxHeaderBytes = 64 * 1024;
        qint64 maxBodyBytes = 32 * 1024 * 1024;
    };

    enum class State {
        incomplete, // more bytes are needed
        rejected, // the request can never be framed: close without an answer
        tooLarge, // the header is framed but announces a body over the limit
        complete, // header() and body() hold the request
    };

    WebServerFramer() = default;
    explicit WebServerFramer(Limits limits)
        : m_limits(limits)
    {
    }

    // Adds received bytes and says how far the request is framed. Once the
    // state is rejected or complete, further bytes are ignored.
    State append(const char *data, qsizetype size);
    State append(const QByteArray &bytes) { return append(bytes.constData(), bytes.size()); }
    State state() const { return m_state; }
    // Bytes kept of the request so far.
    qsizetype receivedBytes() const { return m_buffer.size(); }
    // The body length the header announces, once the header is framed; 0 before.
    qint64 announcedBodyBytes() const { return m_bodyStart < 0 ? 0 : m_bodyLength; }
    bool headerFramed() const { return m_bodyStart >= 0; }
    // Body bytes kept so far (0 before the header is framed).
    qint64 bodyBytes() const { return m_bodyStart < 0 ? 0 : m_buffer.size() - m_bodyStart; }
    // How many more bytes the request needs once its header is framed.
    qint64 missingBodyBytes() const { return m_bodyStart < 0 ? 0 : m_bodyLength - bodyBytes(); }
    const Limits &limits() const { return m_limits; }

    // The header text (request line and header lines, without the blank line).
    const QString &header() const { return m_header; }
    // The first declared-length bytes after the blank line.
    QByteArray body() const;
    // The same, handed over without a copy; the framer keeps only the header.
    QByteArray takeBody();
    // Lets go of the body received so far (a refused request); the header stays.
    void discardBody();

    // The Content-Length of a header text; a missing, unreadable or negative
    // value gives 0.
    static qint64 parseContentLength(const QString &header);

    // The value of the first header line that begins with "name:" (an ASCII
    // name, its letters compared without case), spaces and tabs trimmed; none
    // without such a line.
    static std::optional<QString> headerValue(const QString &name, const QString &header);

private:
    State frame();

    Limits m_limits;
    State m_state = State::incomplete;
    QByteArray m_buffer;
    qsizetype m_searched = 0; // buffer bytes already searched for the blank line
    qsizetype m_bodyStart = -1; // after the blank line, once found
    qint64 m_bodyLength = 0;
    QString m_header;
};
