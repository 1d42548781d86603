#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// A body sent straight from an open file, in pieces as the socket drains,
// instead of being copied into memory for every client. The file stays open
// (and so keeps the version that was opened, even when it is replaced) until
// the last answer that sends it is done.
class WebServerFileBody
{
public:
    // None when the file cannot be opened or is not a regular file.
    static std::shared_ptr<const WebServerFileBody> open(const QString &path);
    ~WebServerFileBody();
    WebServerFileBody(const WebServerFileBody &) = delete;
    WebServerFileBody &operator=(const WebServerFileBody &) = delete;

    int descriptor() const { return m_fd; }
    qint64 size() const { return m_size; }
    // The whole content (for callers outside the server, such as tests).
    QByteArray readAll() const;

private:
    WebServerFileBody(int fd, qint64 size)
        : m_fd(fd)
        , m_size(size)
    {
    }
    int m_fd;
    qint64 m_size;
};

// One answer of the web server. Every answer closes its connection, so the
// head always says so.
struct WebServerResponse
{
    QByteArray status; // for example "200 OK"
    QByteArray contentType; // for example "application/json"
    QByteArray body;
    // When set, the body is this file's content instead of `body`.
    std::shared_ptr<const WebServerFileBody> file;

    static WebServerResponse json(QByteArray body)
    {
        return {"200 OK", "application/json", std::move(body), {}};
    }
    static WebServerResponse plain(const char *status, const char *body)
    {
        return {status, "text/plain", body, {}};
    }

    qint64 contentLength() const { return file ? file->size() : body.size(); }
    // The status line and head lines up to and with the blank line.
    QByteArray head() const;
    // The head followed by the body, as sent on the wire (a file body is read whole).
    QByteArray bytes() const;
};
