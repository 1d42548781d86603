#pragma once

#include "platform/SteadyClock.h"

#include <QHash>
#include <QString>

#include <chrono>

// The accessory server's diagnostics about what peers send. Anyone on the
// network can send a malformed request many times a second, so of each kind
// of line only the first from a peer is written; the further ones are counted
// and summed up in one line a minute while they keep coming.
class HapServerLog
{
public:
    static constexpr std::chrono::minutes SummaryInterval{1};
    // Beyond this many peers and kinds at once, the rest share one count.
    static constexpr int MaxTracked = 512;

    explicit HapServerLog(SteadyClock clock);

    // `message` is the line without its tag; `kind` tells lines of the same sort apart.
    void note(const QString &peer, const QString &kind, const QString &message);
    // Writes the summaries that are due; forgets the quiet kinds.
    void flush();
    bool isEmpty() const { return m_entries.isEmpty(); }

private:
    struct Entry
    {
        std::chrono::steady_clock::time_point since;
        int suppressed = 0;
    };
    void summarise(const QString &key, const Entry &entry);

    SteadyClock m_clock;
    QHash<QString, Entry> m_entries; // "peer\nkind"
};
