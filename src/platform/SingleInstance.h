#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// One hub per set of files: the first process that starts over a data folder
// holds a lock for it and listens on a local socket; a later start over the
// same folder asks that one to show itself instead of running a second hub.
//
// Both the lock and the socket live in the user's runtime folder (private to
// the user, on a RAM file system: a full or read-only data disk does not stop
// the check), named after the data folder. A lock left by a process that was
// killed is taken over (the lock names its process). The running one serves
// only connections from its own user. Main thread only.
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

    // `dataDir` identifies the hub; `runtimeDir` holds the lock and the socket.
    SingleInstance(const QString &dataDir, const QString &runtimeDir, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands over to its holder, within about `waitMs`
    // (a holder that has just started may not listen yet). `detail` gets
    // the holder's process id after a handover or when it is busy, the
    // reason after a failure.
    [[nodiscard]] Outcome claim(QString *detail, int waitMs = 10000);

    QString socketPath() const { return m_socketPath; }

signals:
    // A later start asked this process to show itself.
    void showRequested();

private:
    [[nodiscard]] bool listen(QString *why);
    [[nodiscard]] bool askHolderToShow(int waitMs);
    qint64 holderPid() const;
    void serve();

    QString m_lockPath;
    QString m_socketPath;
    QLockFile m_lock;
    QLocalServer *m_server = nullptr;
};
