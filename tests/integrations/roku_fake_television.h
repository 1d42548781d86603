/*
 * Serves a loopback HTTP port that stands in for a television in tests: each connection's bytes
 * are buffered until the headers and the Content-Length body are complete, then recorded as
 * "METHOD /path" plus body and, unless the fake is silent, answered once and closed. The public
 * fields set what every answer contains, and requests(), keypresses() and bodies() read back what
 * arrived. onDatagrams is a separate helper that hands each UDP datagram on a socket to a
 * callback.
 */
#pragma once

// A television's control port for tests: a tiny HTTP server that answers
// "/query/device-info" with its XML and records every request.

#include "fakes/ManualScheduler.h"
#include "fakes/Waiting.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <functional>

class FakeTelevision : public QObject
{
public:
    // silent still records each request but never writes an answer, leaving the client to time
    // out.
    enum class Behaviour { answer, silent };

    QString name = QStringLiteral("Living Room TV");
    QString serial = QStringLiteral("X00000000001");
    QString powerMode = QStringLiteral("PowerOn");
    // Also applies to the device-info answer.
    int status = 200; // the status of every answer
    Behaviour behaviour = Behaviour::answer;

    // Port 0 lets the system choose a port, which port() then reports.
    bool listen(const QHostAddress &address, quint16 port = 0)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        return m_server.listen(address, port);
    }
    quint16 port() const { return m_server.serverPort(); }
    void close() { m_server.close(); }

    // "METHOD /path" of every request, in order.
    QStringList requests() const { return m_requests; }
    QStringList keypresses() const
    {
        QStringList keys;
        for (const QString &request : m_requests)
            if (request.startsWith(QLatin1String("POST /keypress/")))
                keys.append(request.mid(15));
        return keys;
    }
    QList<QByteArray> bodies() const { return m_bodies; }

    QByteArray deviceInfo() const
    {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<device-info>\n"
                              "\t<serial-number>%1</serial-number>\n"
                              "\t<friendly-device-name>%2</friendly-device-name>\n"
                              "\t<power-mode>%3</power-mode>\n</device-info>\n")
            .arg(serial, name, powerMode)
            .toUtf8();
    }

private:
    void serve(QTcpSocket *socket)
    {
        // Reparenting ties each socket's lifetime to the fake.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // Bytes build up per socket because the headers and body can arrive across several
            // readyRead signals.
            QByteArray &buffer = m_pending[socket];
            buffer += socket->readAll();
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Split on "\n", so header lines keep their trailing "\r"; trimming the request line
            // and the length value removes it.
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            qsizetype length = 0;
            for (const QByteArray &line : lines)
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            // Waits for the whole body: the headers end at `end`, 4 more bytes for the blank line,
            // then `length` bytes.
            if (buffer.size() < end + 4 + length)
                return;
            m_requests.append(QString::fromLatin1(first.value(0) + ' ' + first.value(1)));
            m_bodies.append(buffer.mid(end + 4, length));
            // The buffer is dropped once the request is recorded, so a silent fake keeps no stale
            // bytes for the socket.
            m_pending.remove(socket);
            if (behaviour == Behaviour::silent)
                return;
            // Only device-info gets a body; any other path gets an empty body with the configured
            // status.
            const QByteArray body = first.value(1) == "/query/device-info" ? deviceInfo() : QByteArray();
            socket->write("HTTP/1.1 " + QByteArray::number(status)
                          + " Status\r\n"
                            "Content-Type: text/xml; charset=utf-8\r\n"
                            "Content-Length: "
                          + QByteArray::number(body.size())
                          + "\r\n"
                            "Connection: close\r\n\r\n"
                          + body);
            // The Connection: close header plus the disconnect means each connection carries
            // exactly one request.
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QStringList m_requests;
    QList<QByteArray> m_bodies;
};

// Calls `handle` with each datagram that arrives on `socket`, its sender and
// the sender's port.
inline void onDatagrams(QUdpSocket &socket,
                        std::function<void(const QByteArray &, const QHostAddress &, quint16)> handle)
{
    // The lambda keeps a copy of handle and a reference to socket; using the socket as the
    // connection context ends the connection when the socket is destroyed.
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&socket, handle] {
        while (socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            // Sized from the next pending datagram, so readDatagram receives it whole.
            QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
            socket.readDatagram(datagram.data(), datagram.size(), &from, &port);
            handle(datagram, from, port);
        }
    });
}
