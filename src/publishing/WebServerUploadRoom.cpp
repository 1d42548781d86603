/*
 * Tracks the room held by incoming request bodies, in total, per client address and per
 * connection, all under one mutex. hold() grows a connection's share towards its announced total
 * and, when room is short, drops slower bodies. Those connections are reported to the give-way
 * handler after the lock is released. settle() exempts a finished body from giving way, and
 * release() returns its room and forgets it.
 */
#include "publishing/WebServerUploadRoom.h"

#include <algorithm>
#include <vector>

namespace {
// A body's pace is judged over at least this long, so that one that has
// just begun is not taken for a fast one by its first bytes.
constexpr std::chrono::milliseconds shortestPaceSpan{1000};
} // namespace

qint64 WebServerUploadRoom::used() const
{
    std::lock_guard lock(m_mutex);
    return m_used;
}

double WebServerUploadRoom::pace(const Body &body, Clock::time_point now)
{
    // Example: 500 bytes received 200 ms after `since` are divided by the 1 s floor, a pace of 500
    // bytes/s rather than 2500.
    const auto span = std::max<Clock::duration>(now - body.since, shortestPaceSpan);
    return double(body.received) / std::chrono::duration<double>(span).count();
}

void WebServerUploadRoom::dropLocked(Body &body)
{
    m_used -= body.held;
    // An address's tally is erased once it reaches zero, so only addresses still holding room stay
    // in the map.
    if (const auto found = m_byAddress.find(body.address); found != m_byAddress.end()) {
        *found -= body.held;
        if (*found <= 0)
            m_byAddress.erase(found);
    }
    body.held = 0;
}

bool WebServerUploadRoom::hold(quint64 connection, const QByteArray &address, qint64 total, qint64 received,
                               Clock::time_point since, Clock::time_point now)
{
    std::vector<quint64> givingWay;
    bool held = false;
    {
        std::lock_guard lock(m_mutex);
        Body &body = m_bodies[connection];
        // The address is set only while the body holds nothing, so a body keeps the first address
        // it was given.
        if (body.address.isEmpty() && body.held == 0)
            body.address = address;
        body.received = received;
        body.since = since;
        const qint64 more = total - body.held;
        // Once a body has given way, every later call refuses it, even after room comes back.
        if (body.gaveWay) {
            held = false;
        } else if (more <= 0) {
            held = true;
        } else if (m_byAddress.value(address) + more > m_perAddress) {
            held = false; // this address has its share
        } else {
            // Bodies slower than this one give way, the one that holds the
            // most for its pace first, until there is room.
            const double ownPace = pace(body, now);
            while (m_used + more > m_limit) {
                Body *slowest = nullptr;
                quint64 slowestId = 0;
                double slowestCost = 0;
                for (auto &[id, other] : m_bodies) {
                    if (id == connection || other.settled || other.gaveWay || other.held == 0)
                        continue;
                    const double otherPace = pace(other, now);
                    if (otherPace >= ownPace)
                        continue;
                    // The cost is the bytes held divided by the pace, with the pace floored at 1
                    // to avoid dividing by zero. Example: 2,000,000 bytes at 1,000 bytes/s costs
                    // 2000 and goes before 8,000,000 bytes at 100,000 bytes/s, which costs 80.
                    const double cost = double(other.held) / std::max(otherPace, 1.0);
                    if (!slowest || cost > slowestCost) {
                        slowest = &other;
                        slowestId = id;
                        slowestCost = cost;
                    }
                }
                // When no slower body is left, the loop stops and the check below refuses this
                // body.
                if (!slowest)
                    break;
                dropLocked(*slowest);
                slowest->gaveWay = true;
                givingWay.push_back(slowestId);
            }
            held = m_used + more <= m_limit;
        }
        if (held && more > 0) {
            body.held += more;
            m_used += more;
            m_byAddress[address] += more;
        } else if (!held) {
            // A refused body gives back all it held, not just the extra bytes it asked for.
            dropLocked(body);
            body.gaveWay = true;
        }
    }
    // The handler runs outside the lock, so it can call back into this room without deadlocking on
    // the mutex.
    if (m_giveWay)
        for (const quint64 id : givingWay)
            m_giveWay(id);
    return held;
}

void WebServerUploadRoom::settle(quint64 connection)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_bodies.find(connection); found != m_bodies.end())
        found->second.settled = true;
}

void WebServerUploadRoom::release(quint64 connection)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_bodies.find(connection);
    if (found == m_bodies.end())
        return;
    dropLocked(found->second);
    m_bodies.erase(found);
}
