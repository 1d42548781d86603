/*
 * Keeps the server's diagnostics down to one line per peer and kind, plus a per-minute count of
 * repeats. `note` writes the first line for a key and counts later ones; once a minute has passed,
 * the next note or `flush` summarises the count. A key with repeats then restarts its window, and
 * a key that stayed quiet is dropped.
 */
#include "hap/HapServerLog.h"

#include "platform/Diagnostics.h"

namespace {
const QString OtherPeers = QStringLiteral("other peers");
}

HapServerLog::HapServerLog(SteadyClock clock)
    : m_clock(std::move(clock))
{
}

void HapServerLog::note(const QString &peer, const QString &kind, const QString &message)
{
    QString key = peer + QLatin1Char('\n') + kind;
    // Once MaxTracked keys exist, any new peer and kind shares the one "other peers" key, which
    // may itself be added past the cap.
    if (!m_entries.contains(key) && m_entries.size() >= MaxTracked)
        key = OtherPeers + QLatin1Char('\n') + QStringLiteral("requests");
    const auto now = m_clock();
    auto it = m_entries.find(key);
    if (it != m_entries.end() && now - it->since >= SummaryInterval) {
        const bool wasQuiet = it->suppressed == 0;
        summarise(key, *it);
        // A quiet entry is dropped so the message below is written afresh, while an entry with
        // repeats starts a new window and this note is counted in it.
        if (wasQuiet) {
            m_entries.erase(it);
            it = m_entries.end();
        } else {
            *it = {now, 0};
        }
    }
    if (it == m_entries.end()) {
        m_entries.insert(key, {now, 0});
        Diagnostics::log(LogArea::HomeKit, message);
        return;
    }
    ++it->suppressed;
}

void HapServerLog::flush()
{
    const auto now = m_clock();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->since < SummaryInterval) {
            ++it;
        } else if (it->suppressed == 0) {
            it = m_entries.erase(it);
        } else {
            summarise(it.key(), *it);
            *it = {now, 0};
            ++it;
        }
    }
}

void HapServerLog::summarise(const QString &key, const Entry &entry)
{
    if (entry.suppressed == 0)
        return;
    // A key "peerA\nbadPath" with 3 suppressed yields "badPath from peerA: 3 more in the last
    // minute".
    const qsizetype split = key.indexOf(QLatin1Char('\n'));
    Diagnostics::log(LogArea::HomeKit,
                     QStringLiteral("%1 from %2: %3 more in the last minute")
                         .arg(key.mid(split + 1), key.left(split))
                         .arg(entry.suppressed));
}
