/*
 * Keeps pair-verify load on a loopback server from a background thread that the constructor starts
 * and the destructor stops by setting m_stop and joining. The thread connects, pipelines eight M1s
 * on each connection, then polls, cuts each stream into HTTP responses by their Content-Length,
 * and sends one new M1 for every complete response. m_answers is the only state the test reads
 * while the thread runs, which is why it is atomic.
 */
#pragma once

// Clients without a pairing that send pair-verify M1 over and over on a few
// loopback connections, eight in flight on each, from a thread of their own.

#include "hap/HapCrypto.h"
#include "hap/Tlv8.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

class PairVerifyFlood
{
public:
    PairVerifyFlood(quint16 port, int connections)
        : m_thread([this, port, connections] { run(port, connections); })
    {
    }
    ~PairVerifyFlood()
    {
        // The loop checks this flag after each poll, and a poll waits at most 50 ms.
        m_stop = true;
        m_thread.join();
    }
    PairVerifyFlood(const PairVerifyFlood &) = delete;
    PairVerifyFlood &operator=(const PairVerifyFlood &) = delete;

    // The M2 answers the flood received so far.
    int answers() const { return m_answers; }

    // One pair-verify M1 from a client that holds no pairing.
    static QByteArray request()
    {
        // Each call makes a new X25519 key pair, so every request carries its own public key.
        const QByteArray body = Tlv8()
                                    .addByte(HapTlvType::State, 1)
                                    .add(HapTlvType::PublicKey, HapCrypto::x25519Generate().publicKey)
                                    .encode();
        return "POST /pair-verify HTTP/1.1\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

private:
    void run(quint16 port, int connections)
    {
        const QByteArray one = request();
        std::vector<pollfd> fds;
        // Indexed by position in fds rather than by connection number; fds never holds more than
        // connections entries, so every index fits.
        std::vector<QByteArray> received(connections);
        for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(fd);
                continue;
            }
            const QByteArray eight = one.repeated(8);
            (void)!::send(fd, eight.constData(), eight.size(), MSG_NOSIGNAL);
            fds.push_back({fd, POLLIN, 0});
        }
        char buffer[16384];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // Zero means the peer closed and negative means an error; either way the slot is
                // set to -1 rather than erased, so fds and received stay aligned.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                received[i].append(buffer, n);
                // Each answer is one M2: send the next M1 for it.
                qsizetype end;
                while ((end = received[i].indexOf("\r\n\r\n")) >= 0) {
                    const qsizetype length = received[i].indexOf("Content-Length: ");
                    if (length < 0 || length > end)
                        break;
                    // 16 is the length of the "Content-Length: " label; with the label at 40 and
                    // the blank line at 59, the value is read from 56 for 3 bytes.
                    const int bodySize = received[i].mid(length + 16, end - length - 16).toInt();
                    if (received[i].size() < end + 4 + bodySize)
                        break;
                    received[i].remove(0, end + 4 + bodySize);
                    ++m_answers;
                    (void)!::send(fds[i].fd, one.constData(), one.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (const pollfd &p : fds)
            if (p.fd >= 0)
                ::close(p.fd);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answers{0};
    std::thread m_thread; // last: starts once the rest is made
};
