#pragma once

// A controller on one real loopback connection, built from the test
// controller and the library's session framing: pair setup, pair verify step
// by step, then requests on the encrypted session. Blocking reads with
// generous limits; the server runs on its own thread.

#include "pair_test_controller.h"

#include "hap/SecureSession.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <memory>

class SessionClient
{
public:
    struct Answer
    {
        int status = 0; // 0: the connection closed without an answer
        QByteArray body;
    };

    // `from` picks the source address (anything in 127.0.0.0/8).
    SessionClient(quint16 port, TestController &controller,
                  const QHostAddress &from = QHostAddress::LocalHost)
        : m_controller(controller)
    {
        if (from != QHostAddress(QHostAddress::LocalHost))
            m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_connected = m_socket.waitForConnected(10'000);
    }

    bool isConnected() { return m_connected && m_socket.state() == QAbstractSocket::ConnectedState; }
    // Whether the server closed the connection (waits a while for it).
    bool closedByServer()
    {
        // The end shows only once what came before it has been read.
        m_socket.setReadBufferSize(0);
        QDeadlineTimer deadline(20'000);
        while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            m_socket.readAll();
            m_socket.waitForReadyRead(50);
        }
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

    static QByteArray request(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                              const QByteArray &type = "application/pairing+tlv8")
    {
        QByteArray r = method + ' ' + path + " HTTP/1.1\r\nHost: x\r\n";
        if (!body.isEmpty())
            r += "Content-Type: " + type + "\r\n";
        return r + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    void send(const QByteArray &bytes)
    {
        m_socket.write(m_session ? m_session->encrypt(bytes) : bytes);
        m_socket.flush();
    }
    void waitForBytesWritten(int timeoutMs) { m_socket.waitForBytesWritten(timeoutMs); }
    qint64 bytesToWrite() const { return m_socket.bytesToWrite(); }
    // Takes nothing more from the kernel, whose window then fills.
    void stopReading() { m_socket.setReadBufferSize(1); }

    // The next answer, decrypted once the session is on.
    Answer read(int timeoutMs = 20'000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const qsizetype head = m_plain.indexOf("\r\n\r\n");
            if (head >= 0) {
                const QByteArray header = m_plain.left(head).toLower();
                const qsizetype at = header.indexOf("content-length:");
                const int length = at < 0 ? 0 : header.mid(at + 15).split('\r').first().trimmed().toInt();
                if (m_plain.size() >= head + 4 + length) {
                    Answer a{m_plain.split(' ').value(1).toInt(), m_plain.mid(head + 4, length)};
                    m_plain.remove(0, head + 4 + length);
                    return a;
                }
            }
            if (deadline.hasExpired()
                || (!m_socket.bytesAvailable() && !m_socket.waitForReadyRead(50)
                    && m_socket.state() != QAbstractSocket::ConnectedState))
                return {};
            const QByteArray bytes = m_socket.readAll();
            if (m_session) {
                if (!m_session->decrypt(bytes, m_plain))
                    return {};
            } else {
                m_plain += bytes;
            }
        }
    }

    Answer exchange(const QByteArray &bytes, int timeoutMs = 20'000)
    {
        send(bytes);
        return read(timeoutMs);
    }

    // Pair verify in two halves, so a test can act between M2 and M3.
    bool sendVerifyM1() { return sendVerifyStep(m_controller.verifyM1()); }
    // Reads M2; false when it did not come or does not check out.
    bool readVerifyM2(const QByteArray &accessoryId, const QByteArray &accessoryKey, int timeoutMs = 20'000)
    {
        const Answer m2 = read(timeoutMs);
        m_m3 = m2.status == 200 ? m_controller.verifyM3(m2.body, accessoryId, accessoryKey) : QByteArray();
        return !m_m3.isEmpty();
    }
    // Sends M3 and reads M4; on success the session is on.
    bool finishVerify()
    {
        const Answer m4 = exchange(request("POST", "/pair-verify", m_m3));
        const auto tlv = Tlv8::decode(m4.body);
        if (m4.status != 200 || !tlv || tlv->byteValue(HapTlvType::State) != 4
            || tlv->value(HapTlvType::Error))
            return false;
        m_session = std::make_unique<SecureSession>(m_controller.accessoryToControllerKey(),
                                                    m_controller.controllerToAccessoryKey());
        return true;
    }
    bool verify(const QByteArray &accessoryId, const QByteArray &accessoryKey)
    {
        return sendVerifyM1() && readVerifyM2(accessoryId, accessoryKey) && finishVerify();
    }

    // Pair setup with the code; true when the accessory stored the pairing.
    bool pair(const QByteArray &setupCode)
    {
        const Answer m2 = exchange(request("POST", "/pair-setup", TestController::setupM1()));
        const QByteArray m3 = m2.status == 200 ? m_controller.setupM3(m2.body, setupCode) : QByteArray();
        if (m3.isEmpty())
            return false;
        const QByteArray m5 = m_controller.setupM5(exchange(request("POST", "/pair-setup", m3)).body);
        return !m5.isEmpty() && m_controller.checkSetupM6(exchange(request("POST", "/pair-setup", m5)).body);
    }

private:
    bool sendVerifyStep(const QByteArray &body)
    {
        send(request("POST", "/pair-verify", body));
        return isConnected();
    }

    TestController &m_controller;
    QTcpSocket m_socket;
    bool m_connected = false;
    QByteArray m_plain;
    QByteArray m_m3;
    std::unique_ptr<SecureSession> m_session;
};
