#pragma once

#include "publishing/WebServerFramer.h"
#include "publishing/WebServerResponse.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class WebServerMemoryBudget;
class WebServerUploadRoom;

// One accepted TCP connection of the web server. It belongs to one I/O loop
// (WebServerLoop), whose thread alone touches it: reads until its one
// request is framed, writes the one answer as the socket takes it, then
// closes. It never reads a second request.
//
// Works on the raw socket so that a peer that half-closes after its request
// still gets its answer, and so that closing after the answer lingers until
// the peer has read it instead of resetting the connection.
class WebServerConnection
{
public:
    using Clock = std::chrono::steady_clock;

    struct Settings
    {
        WebServerFramer::Limits limits;
        // Without progress for this long, the connection is closed unanswered.
        std::chrono::milliseconds idleTimeout{30000};
        // A request's header must be complete this long after its first byte.
        std::chrono::milliseconds headerTimeout{10000};
        // Room for the request bodies being received, shared by all
        // connections and taken as the bytes arrive: a body that finds no
        // room for its next bytes, or gives way to a faster one, is refused
        // with `busy`. None: no bound beyond the framer's limit.
        WebServerUploadRoom *bodies = nullptr;
        WebServerResponse busy;
        // The first bytes of every body are held outside that room, as a
        // header is: small bodies (a title, pin positions) never wait for
        // room that large uploads hold.
        qint64 smallBodyBytes = 64 * 1024;
        // A body must gain this many bytes per second, checked over every
        // window of `bodyRateWindow` (or be complete by the window's end),
        // else it is closed and its room given back.
        qint64 minBodyRate = 16 * 1024;
        std::chrono::milliseconds bodyRateWindow{10000};
        // Looks at a framed header before its body is read; an answer given
        // is sent at once and the body is never read (a write from another
        // web site).
        std::function<std::optional<WebServerResponse>(const QString &header)> screen;
        // The answer to a header that announces a body over the limit.
        WebServerResponse tooLarge;
        // Counts every byte read from clients, when set.
        std::atomic<qint64> *bytesRead = nullptr;
    };

    enum class Phase {
        reading, // until the request is framed
        waitingForMemory, // framed; waits for room in the memory budget
        handling, // handed on; waits for its answer
        writing, // sending the answer
        lingering, // answered; waits for the peer to close
        closed,
    };

    // What a turn of reading or writing asks of the loop.
    enum class Next {
        wait,
        framed,
        refused, // answer takeRefusal() at once, without handling the request
        wantWrite,
        answered,
        close,
    };

    // Takes ownership of `socket` (connected, accepted, non-blocking).
    // `settings` outlives the connection.
    WebServerConnection(int socket, quint64 id, const Settings &settings, Clock::time_point now);
    ~WebServerConnection();
    WebServerConnection(const WebServerConnection &) = delete;
    WebServerConnection &operator=(const WebServerConnection &) = delete;

    // Room for the answer is reserved in the memory budget (set and cleared
    // by the loop).
    bool holdsReservation = false;
    // The events its loop watches it for; -1 before it is watched.
    int watchedEvents = -1;

    quint64 id() const { return m_id; }
    int socket() const { return m_socket; }
    Phase phase() const { return m_phase; }
    const WebServerFramer &request() const { return m_framer; }
    // The framed request's body, handed over; its room stays taken until
    // releaseBody().
    QByteArray takeBody() { return m_framer.takeBody(); }
    // The handler is done with the body: its room goes back.
    void releaseBody();
    // The answer to a refused request (after Next::refused).
    WebServerResponse takeRefusal() { return std::move(*std::exchange(m_refusal, std::nullopt)); }
    // The most bytes of the request held at once.
    qint64 requestBytes() const { return m_requestBytes; }

    // Reads what the socket has.
    Next readable(Clock::time_point now);
    // Its body's room went to a faster upload: refused (Next::refused)
    // while the body is still arriving; else nothing to do.
    Next giveWay();
    // Starts sending `response`; what does not leave at once is held in
    // `budget` until it does.
    Next respond(WebServerResponse response, WebServerMemoryBudget &budget, Clock::time_point now);
    // Sends more of the answer.
    Next writable(Clock::time_point now);

    void setPhase(Phase phase, Clock::time_point now);
    // Handling may last until `deadline` (none: as long as it takes).
    void setHandlingDeadline(std::optional<Clock::time_point> deadline) { m_handlingDeadline = deadline; }
    // Whether a limit on time has run out.
    bool expired(Clock::time_point now) const;
    // Closes the socket and lets go of the answer; idempotent.
    void close();

    // Read from other threads (under the listener's registry lock), for
    // choosing the connection to close when the cap is reached: one whose
    // answer is all sent; else one that has no answer yet, quiet the
    // longest; failing that, one whose peer has stopped reading its answer
    // the longest. One being handled or waiting for room for its answer is
    // kept, and so is one that nothing
    // has been read from yet for `evictableAfter` after it was accepted: a
    // client that has just connected, whose request is on its way or not yet
    // read, is never the one dropped.
    enum EvictionRank { keep = 0, stalledAnswer = 1, unansweredRequest = 2, answered = 3 };
    static constexpr std::chrono::milliseconds evictableAfter{1000};
    bool wasRead() const { return m_wasRead.load(std::memory_order_relaxed); }
    int evictionRank() const { return m_rank.load(std::memory_order_relaxed); }
    bool unanswered() const { return evictionRank() == unansweredRequest; }
    qint64 quietSinceNs() const { return m_quietSince.load(std::memory_order_relaxed); }

private:
    void progress(Clock::time_point now);
    void releaseHeld();
    // Holds room for a body of `bodyBytes` so far; false when there is none.
    bool roomForBody(qint64 bodyBytes, Clock::time_point now);
    // Moves the body's rate window on once it gained enough.
    void pace(Clock::time_point now);
    Next refuse(WebServerResponse answer);
    // The peer's address, for its share of the room for bodies.
    const QByteArray &address();

    const quint64 m_id;
    const Settings &m_settings;
    int m_socket;
    Phase m_phase = Phase::reading;
    WebServerFramer m_framer;
    Clock::time_point m_lastProgress;
    std::optional<Clock::time_point> m_firstByte;
    std::optional<Clock::time_point> m_handlingDeadline;
    std::atomic<int> m_rank{unansweredRequest};
    std::atomic<qint64> m_quietSince{0};
    std::atomic<bool> m_wasRead{false};
    // The start of the body's current rate window, and its bytes then.
    std::optional<Clock::time_point> m_paceSince;
    qint64 m_paceBytes = 0;
    std::optional<WebServerResponse> m_refusal;
    bool m_refused = false;
    bool m_sentMore = false; // bytes beyond the request arrived with it
    qint64 m_requestBytes = 0;

    // The answer being sent: head, then the in-memory body or the file.
    QByteArray m_head;
    QByteArray m_body;
    std::shared_ptr<const WebServerFileBody> m_file;
    qint64 m_sent = 0; // of head + body
    WebServerMemoryBudget *m_budget = nullptr; // set while m_body is held in it
    qint64 m_bodyReserved = 0; // of the request body, in m_settings.bodies
    std::optional<Clock::time_point> m_bodySince; // when the header was framed
    bool m_inRoom = false; // the body has asked m_settings.bodies for room
    QByteArray m_address; // see address()
    bool m_addressKnown = false;
};
