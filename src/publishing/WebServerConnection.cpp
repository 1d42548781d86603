#include "publishing/WebServerConnection.h"

#include "publishing/WebServerMemoryBudget.h"
#include "publishing/WebServerUploadRoom.h"

#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

namespace {

// The most one read takes from the socket before other connections get a turn.
constexpr qsizetype readChunk = 64 * 1024;
constexpr qsizetype readsPerTurn = 16; // 1 MiB per turn at most
// The most one sendfile call hands the kernel.
constexpr size_t filePiece = 1024 * 1024;

// After the answer the peer gets this long to read it and close its side;
// longer after a refusal, whose client is usually still sending its body.
constexpr std::chrono::milliseconds lingerTime{2000};
constexpr std::chrono::milliseconds refusalLingerTime{10000};

qint64 nanoseconds(WebServerConnection::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

WebServerConnection::WebServerConnection(int socket, quint64 id, const Settings &settings,
                                         Clock::time_point now)
    : m_id(id)
    , m_settings(settings)
    , m_socket(socket)
    , m_framer(settings.limits)
{
    progress(now);
}

const QByteArray &WebServerConnection::address()
{
    // Asked only once a body needs room: most requests have none.
    if (m_addressKnown)
        return m_address;
    m_addressKnown = true;
    // An IPv4 client on the dual-stack socket counts as its IPv4 address.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer).sin_addr;
            m_address = QByteArray(reinterpret_cast<const char *>(&v4), sizeof v4);
        } else if (peer.ss_family == AF_INET6) {
            const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
            m_address = IN6_IS_ADDR_V4MAPPED(&v6)
                ? QByteArray(reinterpret_cast<const char *>(&v6) + 12, 4)
                : QByteArray(reinterpret_cast<const char *>(&v6), sizeof v6);
        }
    }
    return m_address;
}

WebServerConnection::~WebServerConnection()
{
    close();
}

void WebServerConnection::progress(Clock::time_point now)
{
    m_lastProgress = now;
    m_quietSince.store(nanoseconds(now), std::memory_order_relaxed);
}

void WebServerConnection::setPhase(Phase phase, Clock::time_point now)
{
    m_phase = phase;
    // A request already read that waits for room for its answer is kept:
    // dropping it would close a client that did nothing wrong.
    const int rank = phase == Phase::reading ? unansweredRequest
        : phase == Phase::writing            ? stalledAnswer
        : phase == Phase::lingering          ? answered
                                             : keep;
    m_rank.store(rank, std::memory_order_relaxed);
    // The time limits of the new phase count from now.
    m_lastProgress = now;
}

bool WebServerConnection::expired(Clock::time_point now) const
{
    switch (m_phase) {
    case Phase::reading:
        if (m_firstByte && now - *m_firstByte >= m_settings.headerTimeout && !m_framer.headerFramed())
            return true;
        // A body that did not gain its due in a whole window is too slow.
        if (m_paceSince && now - *m_paceSince >= m_settings.bodyRateWindow)
            return true;
        return now - m_lastProgress >= m_settings.idleTimeout;
    case Phase::waitingForMemory:
    case Phase::writing:
        return now - m_lastProgress >= m_settings.idleTimeout;
    case Phase::handling:
        return m_handlingDeadline && now >= *m_handlingDeadline;
    case Phase::lingering:
        return now - m_lastProgress >= std::min<std::chrono::milliseconds>(
                   m_refused ? refusalLingerTime : lingerTime, m_settings.idleTimeout);
    case Phase::closed:
        return false;
    }
    return false;
}

WebServerConnection::Next WebServerConnection::readable(Clock::time_point now)
{
    char chunk[readChunk];
    for (qsizetype turn = 0; turn < readsPerTurn; ++turn) {
        qint64 wanted = qint64(sizeof chunk);
        if (m_phase == Phase::reading && m_framer.headerFramed())
            wanted = std::min(wanted, m_framer.missingBodyBytes()); // never the next request
        const ssize_t got = ::recv(m_socket, chunk, size_t(wanted), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Next::wait;
            return Next::close;
        }
        if (got == 0) {
            // End of stream: an unfinished request is dropped; after the
            // answer the peer has read all it wanted. A peer that half-closes
            // after a complete request is still answered (its request was
            // framed before this).
            return Next::close;
        }
        // Counted once the bytes are dealt with (their room taken).
        const auto counted = qScopeGuard([&] {
            if (m_settings.bytesRead)
                m_settings.bytesRead->fetch_add(got, std::memory_order_relaxed);
        });
        if (m_phase != Phase::reading)
            continue; // whatever comes after the request is never read
        if (!m_firstByte) {
            m_firstByte = now;
            m_wasRead.store(true, std::memory_order_relaxed);
        }
        progress(now);
        const bool hadHeader = m_framer.headerFramed();
        const qsizetype keptBefore = m_framer.receivedBytes();
        const WebServerFramer::State state = m_framer.append(chunk, got);
        if (state == WebServerFramer::State::complete && m_framer.receivedBytes() - keptBefore < got)
            m_sentMore = true; // bytes beyond the request came with it
        m_requestBytes = std::max(m_requestBytes, qint64(m_framer.receivedBytes()));
        if (state == WebServerFramer::State::rejected)
            return Next::close;
        if (!hadHeader && (m_framer.headerFramed() || state == WebServerFramer::State::tooLarge)) {
            if (m_settings.screen)
                if (std::optional<WebServerResponse> answer = m_settings.screen(m_framer.header()))
                    return refuse(std::move(*answer));
            if (state == WebServerFramer::State::tooLarge)
                return refuse(m_settings.tooLarge);
            m_paceSince = now;
            m_paceBytes = m_framer.bodyBytes();
            m_bodySince = now;
        }
        // Without room for the bytes just read, the upload is refused and
        // what it sent is dropped.
        if (!roomForBody(m_framer.bodyBytes(), now))
            return refuse(m_settings.busy);
        if (state == WebServerFramer::State::complete) {
            m_paceSince.reset();
            if (m_inRoom)
                m_settings.bodies->settle(m_id);
            return Next::framed;
        }
        pace(now);
    }
    return Next::wait;
}

bool WebServerConnection::roomForBody(qint64 bodyBytes, Clock::time_point now)
{
    if (!m_settings.bodies)
        return true;
    const qint64 total = std::max<qint64>(0, bodyBytes - m_settings.smallBodyBytes);
    if (total <= m_bodyReserved)
        return true;
    m_inRoom = true;
    if (!m_settings.bodies->hold(m_id, address(), total, bodyBytes, m_bodySince.value_or(now), now)) {
        m_bodyReserved = 0; // all given back
        return false;
    }
    m_bodyReserved = total;
    return true;
}

WebServerConnection::Next WebServerConnection::giveWay()
{
    if (m_phase != Phase::reading || !m_framer.headerFramed()
        || m_framer.state() != WebServerFramer::State::incomplete)
        return Next::wait;
    return refuse(m_settings.busy);
}

void WebServerConnection::pace(Clock::time_point now)
{
    const qint64 due = m_settings.minBodyRate * m_settings.bodyRateWindow.count() / 1000;
    if (m_paceSince && m_framer.bodyBytes() - m_paceBytes >= due) {
        m_paceSince = now;
        m_paceBytes = m_framer.bodyBytes();
    }
}

WebServerConnection::Next WebServerConnection::refuse(WebServerResponse answer)
{
    m_refused = true;
    m_paceSince.reset();
    releaseBody();
    m_framer.discardBody(); // what it sent so far is never used
    m_refusal = std::move(answer);
    return Next::refused;
}

void WebServerConnection::releaseBody()
{
    if (std::exchange(m_inRoom, false)) {
        m_settings.bodies->release(m_id);
        m_bodyReserved = 0;
    }
}

WebServerConnection::Next WebServerConnection::respond(WebServerResponse response,
                                                       WebServerMemoryBudget &budget, Clock::time_point now)
{
    setPhase(Phase::writing, now);
    m_head = response.head();
    m_body = std::move(response.body);
    m_file = std::move(response.file);
    m_sent = 0;
    const Next next = writable(now);
    if (next == Next::wantWrite && !m_body.isEmpty() && m_sent < m_head.size() + m_body.size()) {
        budget.hold(m_body.constData(), m_body.size());
        m_budget = &budget;
    }
    return next;
}

WebServerConnection::Next WebServerConnection::writable(Clock::time_point now)
{
    const qint64 memoryBytes = m_head.size() + m_body.size();
    while (m_sent < memoryBytes) {
        iovec parts[2];
        int count = 0;
        if (m_sent < m_head.size()) {
            parts[count++] = {m_head.data() + m_sent, size_t(m_head.size() - m_sent)};
            if (!m_body.isEmpty())
                parts[count++] = {const_cast<char *>(m_body.constData()), size_t(m_body.size())};
        } else {
            const qint64 from = m_sent - m_head.size();
            parts[count++] = {const_cast<char *>(m_body.constData()) + from, size_t(m_body.size() - from)};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(m_socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Next::wantWrite;
            return Next::close; // the peer is gone
        }
        m_sent += sent;
        progress(now);
    }
    releaseHeld();
    if (m_file) {
        while (m_sent - memoryBytes < m_file->size()) {
            off_t offset = off_t(m_sent - memoryBytes);
            const size_t wanted = size_t(std::min<qint64>(m_file->size() - offset, qint64(filePiece)));
            const ssize_t sent = ::sendfile(m_socket, m_file->descriptor(), &offset, wanted);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return Next::wantWrite;
                return Next::close;
            }
            if (sent == 0)
                return Next::close; // the file shrank under us: the answer cannot be completed
            m_sent += sent;
            progress(now);
        }
        m_file.reset();
    }
    m_head.clear();
    m_body.clear();
    // A request without a body that came alone leaves nothing unread, and
    // its client sends nothing more: closing now ends the connection in
    // order, as lingering would, with three system calls fewer per answer.
    if (!m_refused && !m_sentMore && m_framer.announcedBodyBytes() == 0)
        return Next::close;
    // Finish our side, then discard what still comes until the peer closes
    // or the linger time ends: closing with unread bytes in the socket would
    // reset the connection and could destroy the answer before it is read.
    ::shutdown(m_socket, SHUT_WR);
    setPhase(Phase::lingering, now);
    return Next::answered;
}

void WebServerConnection::releaseHeld()
{
    if (m_budget) {
        m_budget->release(m_body.constData());
        m_budget = nullptr;
    }
}

void WebServerConnection::close()
{
    if (m_phase == Phase::closed)
        return;
    m_phase = Phase::closed;
    m_rank.store(keep, std::memory_order_relaxed);
    releaseHeld();
    releaseBody();
    m_body.clear();
    m_file.reset();
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}
