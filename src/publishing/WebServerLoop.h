#pragma once

#include "publishing/WebServerConnection.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

class WebServerListener;

// One I/O thread of the web server: an epoll loop that accepts from the
// shared listening socket and owns every connection it accepted. Nothing
// else touches those connections; answers made elsewhere come back through
// post().
class WebServerLoop : public std::enable_shared_from_this<WebServerLoop>
{
public:
    explicit WebServerLoop(WebServerListener &listener);
    ~WebServerLoop();
    WebServerLoop(const WebServerLoop &) = delete;
    WebServerLoop &operator=(const WebServerLoop &) = delete;

    void start();
    // Closes every connection and ends the thread; later posts are dropped.
    void stop();

    // Runs `task` on the loop's thread. Callable from any thread.
    void post(std::function<void()> task);
    // Runs `task` on the loop's thread and waits for it (never from the loop itself).
    void run(std::function<void()> task);

    // On the loop's thread.
    void watchListeningSocket(int socket);
    void unwatchListeningSocket();
    // Takes new clients again after there was no place for them.
    void resumeAccepting();
    // `claimed`: the listener gave it a place (see WebServerListener::claimPlace).
    void adopt(int socket, bool claimed);
    // Closes a connection the listener chose to make room.
    void evict(quint64 id);
    // The connection's upload gave its room to a faster one.
    void giveWay(quint64 id);
    void retryWaiting();
    void deliver(quint64 id, std::optional<WebServerResponse> response);

private:
    void loop();
    void runTasks();
    void acceptAll();
    // Reads what the connection has and acts on it.
    void read(WebServerConnection &connection, WebServerConnection::Clock::time_point now);
    void handle(WebServerConnection &connection, WebServerConnection::Next next);
    void dispatch(WebServerConnection &connection);
    void watch(WebServerConnection &connection, unsigned events);
    void finish(WebServerConnection &connection);
    void releaseReservation(WebServerConnection &connection);
    void sweep();

    WebServerListener &m_listener;
    int m_epoll = -1;
    int m_wake = -1;
    int m_listening = -1;
    bool m_acceptPaused = false; // the listening socket is not watched: no place
    int m_parked = -1; // an accepted client waiting for a place, not yet read
    std::thread m_thread;
    bool m_running = false;

    std::mutex m_tasksMutex;
    std::vector<std::function<void()>> m_tasks;
    bool m_stopped = false; // guarded by m_tasksMutex

    std::unordered_map<quint64, std::unique_ptr<WebServerConnection>> m_connections;
    std::vector<std::unique_ptr<WebServerConnection>> m_closed; // deleted after each turn
    std::vector<quint64> m_waiting; // framed, waiting for room in the memory budget
    qint64 m_largeRequestsFreed = 0; // bytes of large requests closed this turn
};
