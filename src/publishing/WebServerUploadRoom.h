#pragma once

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

// The room for request bodies while they arrive (floor-plan uploads), shared
// by every connection of the web server and taken as the bytes come. It is
// shared fairly: one client address holds at most its share, and when the
// room runs out for a body, the body that holds the most of it for the
// slowest pace (and slower than the one asking) gives way. A body that
// gives way, or finds no room, is refused with an answer, never reset.
// Safe from any thread.
class WebServerUploadRoom
{
public:
    using Clock = std::chrono::steady_clock;
    // Told (without the lock, on the thread that needed the room) which
    // connection must give way; its room is already taken back.
    using GiveWay = std::function<void(quint64 connection)>;

    WebServerUploadRoom(qint64 limit, qint64 perAddress)
        : m_limit(limit)
        , m_perAddress(perAddress)
    {
    }

    void setGiveWay(GiveWay giveWay) { m_giveWay = std::move(giveWay); }

    qint64 limit() const { return m_limit; }
    // Bytes held now, all bodies together.
    qint64 used() const;

    // Makes `connection`, from `address`, hold `total` bytes of room in all;
    // its body has `received` bytes since `since`. False, with everything
    // it held given back, when there is no room for it (or it was told to
    // give way): its upload is refused.
    bool hold(quint64 connection, const QByteArray &address, qint64 total, qint64 received,
              Clock::time_point since, Clock::time_point now);
    // The body is complete and being handled: its room is no longer given away.
    void settle(quint64 connection);
    // Gives back all that `connection` holds.
    void release(quint64 connection);

private:
    struct Body
    {
        QByteArray address;
        qint64 held = 0;
        qint64 received = 0;
        Clock::time_point since;
        bool settled = false;
        bool gaveWay = false;
    };

    static double pace(const Body &body, Clock::time_point now);
    void dropLocked(Body &body);

    const qint64 m_limit;
    const qint64 m_perAddress;
    GiveWay m_giveWay;
    mutable std::mutex m_mutex;
    qint64 m_used = 0;
    std::unordered_map<quint64, Body> m_bodies;
    QHash<QByteArray, qint64> m_byAddress;
};
