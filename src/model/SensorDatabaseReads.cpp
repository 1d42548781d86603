#include "model/SensorDatabase.h"

#include "model/SensorDatabaseStatement.h"

#include <QFile>

#include <sqlite3.h>

#include <thread>
#include <utility>

// The read connections: a small pool of read-only connections to the file,
// the hold of one for a read, and the generation a read reports.
//
// Why: the writer's connection and its lock serve the writes alone, so a read
// of every sensor's month on a web thread never holds up the minute log.
// Each read is one read transaction on a connection of its own: it sees one
// snapshot of the file, whatever commits meanwhile.
//
// The generation of a snapshot: the writer counts its commits twice each, once
// before and once after (odd while one commits), and a read takes the count
// before and after the statement that opens its snapshot. An equal, even count
// both times means the snapshot holds exactly the writer's commits counted so
// far. A commit by another program shows as a change of SQLite's data version
// on a connection that saw no commit of the writer since its last read: that
// read counts it, and so moves the generation of every read after it. A read
// that cannot tell (a commit raced it) reports a generation nothing reports
// again, so no answer is kept under it.

namespace {

// Bits of the generation taken by the writer's commits; the other programs'
// commits that reads noticed are counted above them.
constexpr int kCommitBits = 40;
// The generations no read reports twice.
constexpr quint64 kUnrepeatable = quint64(1) << 63;
// A read raced by the writer's commit tries again this often before it
// reports an unrepeatable generation.
constexpr int kSnapshotTries = 3;

quint64 generationOf(quint64 commits, quint64 otherCommits)
{
    return (otherCommits << kCommitBits) + commits / 2;
}

} // namespace

void SensorDatabase::waitStarted() const
{
    if (m_started)
        return;
    std::unique_lock lock(m_mutex);
    m_startDone.wait(lock, [this] { return m_started.load(); });
}

quint64 SensorDatabase::unrepeatableGeneration() const
{
    return kUnrepeatable | m_unrepeatable.fetch_add(1);
}

std::unique_ptr<SensorDatabase::Reader> SensorDatabase::takeReader(bool wait) const
{
    {
        std::unique_lock lock(m_locks->readers, std::defer_lock);
        if (wait)
            lock.lock();
        else if (!lock.try_lock())
            return nullptr;
        if (!m_idleReaders.empty()) {
            std::unique_ptr<Reader> reader = std::move(m_idleReaders.back());
            m_idleReaders.pop_back();
            return reader;
        }
    }
    if (m_readFrom.isEmpty())
        return nullptr;
    auto reader = std::make_unique<Reader>();
    if (sqlite3_open_v2(m_readFrom.constData(), &reader->db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr)
        != SQLITE_OK)
        return nullptr;
    prepareConnection(reader->db, true);
    if (sqlite3_prepare_v3(reader->db, "PRAGMA data_version;", -1, SQLITE_PREPARE_PERSISTENT,
                           &reader->dataVersion, nullptr)
        != SQLITE_OK)
        return nullptr;
    return reader;
}

std::shared_lock<std::shared_mutex> SensorDatabase::shareFile() const
{
    // Past the gate only while no writer waits to hold the file whole: a
    // stream of reads cannot keep it waiting.
    m_locks->gate.lock();
    m_locks->gate.unlock();
    return std::shared_lock(m_locks->file);
}

void SensorDatabase::closeIdleReaders() const
{
    std::lock_guard lock(m_locks->readers);
    m_idleReaders.clear();
}

void SensorDatabase::giveBack(std::unique_ptr<Reader> reader) const
{
    std::lock_guard lock(m_locks->readers);
    if (m_idleReaders.size() < kIdleReaders)
        m_idleReaders.push_back(std::move(reader));
    // else closed here: one of a burst of readers at once
}

SensorDatabase::Read::Read(const SensorDatabase &database, Mode mode)
    : m_database(database)
    , m_mode(mode)
{
    if (mode == atOnce) {
        // Neither the start's migration nor a file being moved, nor another
        // thread taking a connection, is waited for.
        std::unique_lock gate(database.m_locks->gate, std::try_to_lock);
        m_free = database.m_started && gate.owns_lock();
        if (m_free) {
            m_file = std::shared_lock(database.m_locks->file, std::try_to_lock);
            m_free = m_file.owns_lock();
        }
        if (!m_free)
            return;
    } else {
        database.waitStarted();
        m_file = database.shareFile();
    }
    if (database.m_readOnWriter) {
        // Only the writer changes it, and only under its lock: a count seen
        // between its commits is the generation of what it holds.
        m_file.unlock();
        if (mode == waiting)
            m_onWriter.emplace(database);
        const quint64 commits = database.m_commits.load();
        m_generation = commits % 2 == 0 ? generationOf(commits, database.m_otherCommits.load())
                                        : database.unrepeatableGeneration();
        return;
    }
    m_fileGeneration = database.m_fileGeneration;
    m_reader = database.takeReader(mode == waiting);
    if (!m_reader) {
        m_free = mode == waiting || database.m_readFrom.isEmpty();
        m_generation = database.unrepeatableGeneration();
        return;
    }
    begin();
}

void SensorDatabase::Read::begin()
{
    sqlite3 *db = m_reader->db;
    // A reader's wait for a lock of another program (a file without a
    // write-ahead log) is no wait for the callers that must not.
    if (m_mode == atOnce)
        sqlite3_busy_timeout(db, 0);
    for (int attempt = 1;; ++attempt) {
        const quint64 commits = m_database.m_commits.load();
        const quint64 others = m_database.m_otherCommits.load();
        // The snapshot is taken by the first read inside the transaction.
        const int began = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        const int rc = began == SQLITE_OK ? sqlite3_step(m_reader->dataVersion) : began;
        const qint64 dataVersion = rc == SQLITE_ROW ? sqlite3_column_int64(m_reader->dataVersion, 0) : -1;
        sqlite3_reset(m_reader->dataVersion);
        if (rc != SQLITE_ROW) {
            if (damaged(rc) || damaged(sqlite3_errcode(db)))
                m_damage = QString::fromUtf8(sqlite3_errmsg(db));
            m_reader->seenVersion = -1;
            m_generation = m_database.unrepeatableGeneration();
            break;
        }
        if (commits % 2 == 0 && m_database.m_commits.load() == commits
            && m_database.m_otherCommits.load() == others) {
            quint64 noticed = others;
            if (m_reader->seenVersion >= 0 && dataVersion != m_reader->seenVersion
                && m_reader->seenCommits == commits)
                noticed = m_database.m_otherCommits.fetch_add(1) + 1;
            m_reader->seenVersion = dataVersion;
            m_reader->seenCommits = commits;
            m_generation = generationOf(commits, noticed);
            break;
        }
        if (attempt == kSnapshotTries) {
            m_reader->seenVersion = -1;
            m_generation = m_database.unrepeatableGeneration();
            break;
        }
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        std::this_thread::yield();
    }
    if (m_mode == atOnce)
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

void SensorDatabase::Read::end()
{
    if (!m_reader)
        return;
    sqlite3_exec(m_reader->db, "COMMIT;", nullptr, nullptr, nullptr);
    // A connection still inside its transaction would read this snapshot for
    // ever; one on a damaged file is closed before the file is set aside.
    if (sqlite3_get_autocommit(m_reader->db) && !m_damage)
        m_database.giveBack(std::move(m_reader));
    m_reader.reset();
}

SensorDatabase::Read::~Read()
{
    end();
    if (m_file.owns_lock())
        m_file.unlock();
    if (!m_damage || m_mode == atOnce)
        return; // a read that must not wait leaves it to the next one
    // The writer's side sets it aside, as when its own statement finds it;
    // only the file read, not one that replaced it meanwhile.
    Hold hold(m_database);
    if (m_fileGeneration == m_database.m_fileGeneration)
        m_database.damageFoundLocked(*m_damage);
}

SensorDatabase::FileSwap::FileSwap(SensorDatabase &database)
    : m_database(database)
{
    if (database.m_fileSwaps++ > 0)
        return;
    {
        std::lock_guard gate(database.m_locks->gate);
        database.m_locks->file.lock();
    }
    database.closeIdleReaders();
}

SensorDatabase::FileSwap::~FileSwap()
{
    if (--m_database.m_fileSwaps > 0)
        return;
    // Whatever the file holds now, no read's generation from before matches.
    m_database.changedLocked();
    m_database.m_locks->file.unlock();
}

SensorDatabase::Version SensorDatabase::version() const
{
    quint64 generation = 0;
    {
        Read read(*this);
        generation = read.generation();
    }
    // The clock needs no connection, and reading it (the time zone file is
    // looked at each time) would keep a read connection from others longer.
    return {nowSeconds(), generation};
}

std::optional<quint64> SensorDatabase::generationIfFree() const
{
    Read read(*this, Read::atOnce);
    if (!read.free())
        return std::nullopt;
    return read.generation();
}
