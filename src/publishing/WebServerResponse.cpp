/*
 * Opens files as shared read-only bodies and builds an answer's HTTP head and its whole wire
 * bytes. open() keeps the descriptor for the body's life and takes the size from fstat at opening
 * time. readAll() reads up to that size, and bytes() joins head() to either that content or the
 * in-memory body.
 */
#include "publishing/WebServerResponse.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::shared_ptr<const WebServerFileBody> WebServerFileBody::open(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info
    {};
    // Directories, devices and other non-regular files are refused, with the descriptor closed so
    // it does not leak.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const WebServerFileBody>(new WebServerFileBody(fd, qint64(info.st_size)));
}

WebServerFileBody::~WebServerFileBody()
{
    ::close(m_fd);
}

QByteArray WebServerFileBody::readAll() const
{
    QByteArray content(qsizetype(m_size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < m_size) {
        // pread reads at an explicit offset and leaves the shared descriptor's position alone; a
        // short file ends the loop, and truncate keeps only what arrived.
        const ssize_t got = ::pread(m_fd, content.data() + done, size_t(m_size - done), off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    content.truncate(qsizetype(done));
    return content;
}

QByteArray WebServerResponse::head() const
{
    QByteArray out;
    out.reserve(120 + contentType.size());
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: ";
    out += QByteArray::number(contentLength());
    // No Access-Control-Allow-Origin: only the dashboard's own page, which
    // needs none, may read these answers in a browser.
    out += "\r\nConnection: close\r\n\r\n";
    return out;
}

QByteArray WebServerResponse::bytes() const
{
    return head() + (file ? file->readAll() : body);
}
