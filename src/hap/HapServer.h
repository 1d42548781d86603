#pragma once

#include "platform/SteadyClock.h"

#include <QString>
#include <QThread>

#include <memory>

class Bonjour;
class BonjourPublication;
class HapDevice;

struct HapServerOptions
{
    quint16 port = 0; // 0: chosen by the system
    // Connections without a session; of these, `pairVerifyPlaces` are only
    // for connections in the middle of pair verify, so clients that never
    // verify cannot take the places a controller needs to get in.
    int maxConnections = 32;
    int pairVerifyPlaces = 8;
    // Verified sessions, in all and per controller (a phone and its widgets).
    int maxSessions = 32;
    int maxSessionsPerPairing = 8;
    int requestDeadlineMs = 30'000; // for a request once begun
    // A connection's pair verify, from its first M2 until M3 has verified;
    // a controller sends M3 as soon as it has checked M2.
    int pairVerifyTimeoutMs = 1'000;
    int pairSetupTimeoutMs = 60'000; // a setup is released this long after it began
    // ... or this long after its holder was answered without its next step.
    int pairSetupStepTimeoutMs = 5'000;
    // How often the server looks at its time limits (request deadlines, pair
    // verify, the pace of requests, the log's summaries).
    int housekeepingIntervalMs = 250;
    SteadyClock clock = systemSteadyClock(); // every time limit reads it
};

// The accessory server: listens on all interfaces (IPv6 and IPv4), serves
// controllers on its own thread and advertises the device over Bonjour as
// "_hap._tcp." in "local.". Runs until destroyed.
//
// Connections are served in turn, one request each per turn, verified
// sessions first; a connection or a peer address without a session may start
// the costly pair steps (pair verify's and pair setup's M1) only at a bounded
// pace, and send other requests only at a pace of their own. So clients
// without a pairing cannot take the thread's time from a paired controller.
class HapServer
{
public:
    // Null with `error` set when the port cannot be bound; nothing is
    // advertised then.
    [[nodiscard]] static std::unique_ptr<HapServer> start(HapDevice &device, Bonjour &bonjour,
                                                          const HapServerOptions &options, QString *error);
    ~HapServer();
    HapServer(const HapServer &) = delete;
    HapServer &operator=(const HapServer &) = delete;

    quint16 port() const { return m_port; }

private:
    class Core;
    explicit HapServer(HapDevice &device);

    HapDevice &m_device;
    QThread m_thread;
    Core *m_core = nullptr;
    int m_eventSubscription = 0;
    quint16 m_port = 0;
};
