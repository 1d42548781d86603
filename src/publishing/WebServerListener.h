#pragma once

#include "publishing/WebServerConnection.h"

#include <QHash>
#include <QTcpServer>

#include <functional>
#include <optional>
#include <vector>

// The web server's listening socket and its open connections. Lives on the
// listener thread; every member is called there.
class WebServerListener final : public QTcpServer
{
    Q_OBJECT
public:
    // Hands a framed request on; `answer` may be called from any thread, once.
    using Dispatch = std::function<void(const QString &header, const QByteArray &body,
                                        std::function<void(std::optional<QByteArray>)> answer)>;

    WebServerListener(WebServerConnection::Settings settings, int maxConnections, Dispatch dispatch);

    int openConnections() const { return int(m_connections.size()); }
    // Stops listening. Connections the system has already completed but not
    // yet handed over are taken first, so every client that got through is
    // answered.
    void stopListening();
    // Closes every open connection without an answer.
    void closeAll();

protected:
    void incomingConnection(qintptr socket) override;

private:
    void deliver(quint64 id, const std::optional<QByteArray> &bytes, qsizetype alreadySent);
    void deleteClosed();

    WebServerConnection::Settings m_settings;
    int m_maxConnections;
    Dispatch m_dispatch;
    quint64 m_nextId = 1;
    QHash<quint64, WebServerConnection *> m_connections;
    // Closed connections, deleted together on the next turn of the event loop
    // (one posted event for many closes instead of one each).
    std::vector<WebServerConnection *> m_closed;
};
