#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One hub per data folder: the first process that starts over a data folder
// holds a lock in it and listens on a local socket; a later start over the
// same folder asks that one to show itself instead of running a second hub.
//
// The lock is a file inside the data folder itself, so every way of reaching
// the folder (through a symlink, a start without a runtime folder under su,
// ssh or cron) meets the same lock. It is
// an advisory lock the system drops when its holder ends, however it ends,
// and taking it writes nothing: a full or read-only disk that already holds
// the lock file does not stop the check. The socket lies beside the lock
// when its path is short enough for a socket, else in the runtime (or
// temporary) folder under a name taken from the folder's canonical path; the
// holder writes where into the lock file. The running one serves only
// connections from its own user. Main thread only.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        first, // this process holds the lock and serves later starts
        handedOver, // another process runs over these files and was asked to show itself
        busy, // another process runs over these files but did not answer in time
        failed, // the check could not be made (see the detail)
    };

    // `dataDir` holds the lock; `runtimeDir` (may be empty) the socket when
    // the data folder's path is too long for one.
    SingleInstance(const QString &dataDir, const QString &runtimeDir, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands over to its holder, within about `waitMs`
    // (a holder that has just started may not listen yet). `detail` gets
    // the holder's process id after a handover or when it is busy, the
    // reason after a failure.
    [[nodiscard]] Outcome claim(QString *detail, int waitMs = 10000);

    // Where the holder of this folder's lock listens (as it wrote it), or
    // where this process would.
    QString socketPath() const;

signals:
    // A later start asked this process to show itself.
    void showRequested();

private:
    void locate();
    [[nodiscard]] bool listen(QString *why);
    [[nodiscard]] bool askHolderToShow(const QString &socketPath, int waitMs);
    // The process id and socket path the holder wrote into the lock file.
    std::pair<qint64, QString> holder() const;
    void serve();

    QString m_dataDir;
    QString m_runtimeDir;
    QString m_lockPath;
    QString m_socketPath;
    int m_lockFd = -1;
    QLocalServer *m_server = nullptr;
};
