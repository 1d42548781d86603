#pragma once

#include "platform/SteadyClock.h"
#include "publishing/WebServerConnection.h"
#include "publishing/WebServerMemoryBudget.h"
#include "publishing/WebServerUploadRoom.h"

#include <QHostAddress>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class WebServerLoop;

// The web server's listening socket, its I/O loops and what they share: the
// cap on open connections, the memory budget for answers, and the hand-off
// of framed requests.
class WebServerListener
{
public:
    // Delivers the answer of one request (none: close without an answer).
    // Callable from any thread, once.
    using Reply = std::function<void(std::optional<WebServerResponse>)>;
    // Hands a framed request on. Runs on an I/O thread and must not block.
    // Gives how long the answer may take before the connection is closed
    // unanswered (none: as long as it takes).
    using Dispatch = std::function<std::optional<std::chrono::milliseconds>(const QString &header,
                                                                            QByteArray body, Reply reply)>;

    struct Settings
    {
        WebServerConnection::Settings connection;
        // The answer to a framed request when it can be made at once on the
        // I/O thread without waiting for anything; none: it is dispatched.
        std::function<std::optional<WebServerResponse>(const QString &header)> atOnce;
        // Every time limit reads this clock.
        SteadyClock clock = systemSteadyClock();
        int maxConnections = 256;
        int ioThreads = 1;
        qint64 memoryBudget = 64 * 1024 * 1024;
        // For request bodies while they arrive and are handled, and the
        // most of it one client address may hold.
        qint64 requestBodyBudget = 64 * 1024 * 1024;
        qint64 requestBodyPerAddress = 32 * 1024 * 1024;
        // Room reserved for each request's answer while it is made; a larger
        // answer is counted at its size once it is held.
        qint64 answerReserve = 1024 * 1024;
    };

    WebServerListener(Settings settings, Dispatch dispatch);
    ~WebServerListener();
    WebServerListener(const WebServerListener &) = delete;
    WebServerListener &operator=(const WebServerListener &) = delete;

    // Binds and listens; false with `error` set when that fails.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const { return m_port; }
    // Stops listening. Connections the system has already completed but not
    // yet handed over are taken first, so every client that got through is
    // answered.
    void stopListening();

    int openConnections() const;
    qint64 bufferedAnswerBytes() const { return m_budget.used(); }
    qint64 bufferedRequestBytes() const { return m_bodies.used(); }
    qint64 bytesRead() const { return m_bytesRead.load(std::memory_order_relaxed); }

    // What is wrong, in plain words, when a listening socket could not be bound.
    static QString bindFailure(quint16 port, int error, const QString &program);

    // For the loops.
    const Settings &settings() const { return m_settings; }
    WebServerConnection::Clock::time_point now() const { return m_settings.clock(); }
    WebServerMemoryBudget &budget() { return m_budget; }
    // A place for one connection just accepted by `loop`. False when there
    // is none free: a connection that may make room is then told to close
    // (one per loop kept waiting, until it has gone or was spared), further
    // clients wait in the system's listen queue, and the loops are told
    // when a place may have come free.
    bool claimPlace(const WebServerLoop &loop);
    // Registers an accepted connection, in a claimed place or (while the
    // listener stops) beyond the cap.
    void admit(WebServerLoop &loop, WebServerConnection &connection, bool claimed);
    void forget(quint64 id);
    // A connection told to make room was not closed after all (its request
    // came meanwhile): the loop it was chosen for looks again.
    void spared(quint64 id);
    // A connection may now make room: loops waiting for a place try again.
    void placeMayBeFree();
    quint64 nextId() { return m_nextId.fetch_add(1, std::memory_order_relaxed); }
    std::optional<std::chrono::milliseconds> dispatch(const QString &header, QByteArray body, Reply reply)
    {
        return m_dispatch(header, std::move(body), std::move(reply));
    }
    // An accept that failed for another reason than a vanished client: the
    // listener stops accepting; reported once.
    void acceptFailed(int error);
    void waitingChanged(int delta) { m_waiting.fetch_add(delta); }

private:
    struct Entry
    {
        std::weak_ptr<WebServerLoop> loop;
        const WebServerConnection *connection;
        // The loop whose waiting client this connection is closing for.
        const WebServerLoop *makesRoomFor = nullptr;
    };

    Settings m_settings;
    Dispatch m_dispatch;
    WebServerMemoryBudget m_budget;
    WebServerUploadRoom m_bodies;
    std::vector<std::shared_ptr<WebServerLoop>> m_loops;
    size_t m_nextLoop = 0;
    int m_socket = -1;
    quint16 m_port = 0;
    std::atomic<quint64> m_nextId{1};
    std::atomic<bool> m_acceptFailed{false};
    std::atomic<int> m_waiting{0};
    std::atomic<qint64> m_bytesRead{0};

    mutable std::mutex m_registryMutex;
    std::unordered_map<quint64, Entry> m_registry;
    int m_claims = 0; // places claimed for connections being accepted
    std::atomic<bool> m_full{false}; // a loop stopped accepting for want of a place
};
