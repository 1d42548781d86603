#include "publishing/WebServerListener.h"

#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

WebServerListener::WebServerListener(WebServerConnection::Settings settings, int maxConnections,
                                     Dispatch dispatch)
    : m_settings(settings), m_maxConnections(maxConnections), m_dispatch(std::move(dispatch))
{
    // Room in the system's queue for a burst as large as the connections
    // served at once (Qt's default is 50).
    setListenBacklogSize(std::max(50, maxConnections));
}

void WebServerListener::incomingConnection(qintptr socket)
{
    // An accepted socket starts with no status flags of its own (Linux does
    // not pass the listener's on), so one call makes it non-blocking.
    if (m_connections.size() >= m_maxConnections || ::fcntl(int(socket), F_SETFL, O_NONBLOCK) < 0) {
        ::close(int(socket));
        return;
    }
    const quint64 id = m_nextId++;
    auto *connection = new WebServerConnection(socket, id, m_settings, this);
    m_connections.insert(id, connection);
    connection->onClosed = [this](WebServerConnection &closed) {
        m_connections.remove(closed.id());
        if (m_closed.empty())
            QMetaObject::invokeMethod(this, &WebServerListener::deleteClosed, Qt::QueuedConnection);
        m_closed.push_back(&closed);
    };
    connection->onRequest = [this](WebServerConnection &framed) {
        const quint64 id = framed.id();
        const int socket = framed.socketDescriptor();
        QPointer<WebServerListener> self(this);
        m_dispatch(framed.request().header(), framed.request().body(),
                   [self, id, socket](std::optional<QByteArray> bytes) {
                       // Still on the handler's thread: most answers fit the
                       // socket's buffer and leave from here at once; the
                       // listener thread sends the rest and closes. The
                       // listener outlives every dispatched request (see
                       // WebServer's destructor).
                       qsizetype sent = 0;
                       if (bytes) {
                           sent = WebServerConnection::sendDirectly(socket, *bytes);
                           if (sent == bytes->size())
                               ::shutdown(socket, SHUT_WR);
                       }
                       QMetaObject::invokeMethod(
                           self.data(), [self, id, bytes = std::move(bytes), sent] {
                               if (self)
                                   self->deliver(id, bytes, sent);
                           },
                           Qt::QueuedConnection);
                   });
    };
    connection->start();
}

void WebServerListener::deliver(quint64 id, const std::optional<QByteArray> &bytes,
                                qsizetype alreadySent)
{
    WebServerConnection *connection = m_connections.value(id);
    if (!connection)
        return; // closed meanwhile
    if (bytes)
        connection->respond(*bytes, alreadySent);
    else
        connection->close();
}

void WebServerListener::deleteClosed()
{
    for (WebServerConnection *connection : std::exchange(m_closed, {}))
        delete connection;
}

void WebServerListener::closeAll()
{
    const auto open = m_connections.values();
    for (WebServerConnection *connection : open)
        connection->close();
}

void WebServerListener::stopListening()
{
    if (!isListening())
        return;
    while (true) {
        const int socket = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break; // EAGAIN: nothing is waiting any more
        }
        incomingConnection(socket);
    }
    close();
}
