#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray showRequest = "show\n";
const QByteArray shownAnswer = "shown\n";
// A client that says nothing is dropped after this long.
constexpr int requestTimeoutMs = 5000;

// The name both paths share: one per data folder, so hubs over different
// folders (a test's own, another profile) do not see each other.
QString baseName(const QString &dataDir)
{
    const QString folder = QDir::cleanPath(QFileInfo(dataDir).absoluteFilePath());
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("kestrune-") + QString::fromLatin1(digest.left(16));
}

// The connecting process runs as this process's user.
bool sameUser(const QLocalSocket &socket)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == getuid();
}

} // namespace

SingleInstance::SingleInstance(const QString &dataDir, const QString &runtimeDir, QObject *parent)
    : QObject(parent)
    , m_lockPath(runtimeDir.isEmpty()
                     ? QString()
                     : runtimeDir + QLatin1Char('/') + baseName(dataDir) + QStringLiteral(".lock"))
    , m_socketPath(runtimeDir.isEmpty()
                       ? QString()
                       : runtimeDir + QLatin1Char('/') + baseName(dataDir) + QStringLiteral(".socket"))
    , m_lock(m_lockPath)
{
    // The lock is held for the whole life of a hub, however long: only a
    // holder that no longer runs makes it stale.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        delete m_server;
    }
    m_lock.unlock();
}

SingleInstance::Outcome SingleInstance::claim(QString *detail, int waitMs)
{
    if (m_lockPath.isEmpty() || !QFileInfo(m_lockPath).absoluteDir().exists()) {
        if (detail)
            *detail = QStringLiteral("no runtime folder for the lock");
        return Outcome::failed;
    }
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (m_lock.tryLock(0)) {
            QString why;
            if (!listen(&why)) {
                // This process is the hub all the same; only a later start
                // cannot reach it.
                if (detail)
                    *detail = why;
            }
            return Outcome::first;
        }
        if (m_lock.error() != QLockFile::LockFailedError) {
            if (detail)
                *detail = m_lock.error() == QLockFile::PermissionError
                    ? QStringLiteral("cannot write %1").arg(m_lockPath)
                    : QStringLiteral("cannot use %1").arg(m_lockPath);
            return Outcome::failed;
        }
        if (askHolderToShow(int(qMax<qint64>(deadline.remainingTime(), 0)))) {
            if (detail)
                *detail = QString::number(holderPid());
            return Outcome::handedOver;
        }
        if (deadline.hasExpired()) {
            // A live holder is a running hub, even one too busy to answer.
            if (detail)
                *detail = QString::number(holderPid());
            return Outcome::busy;
        }
        // The holder is starting (not listening yet) or ending (its lock
        // about to go): look again shortly. Nothing else runs yet.
        QThread::msleep(100);
    }
}

qint64 SingleInstance::holderPid() const
{
    qint64 pid = 0;
    QString host;
    QString app;
    return m_lock.getLockInfo(&pid, &host, &app) ? pid : 0;
}

bool SingleInstance::listen(QString *why)
{
    // A socket file left by a process that was killed would refuse the name.
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        if (why)
            *why = QStringLiteral("cannot listen on %1: %2").arg(m_socketPath, m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serve);
    return true;
}

void SingleInstance::serve()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QTimer::singleShot(requestTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() < showRequest.size())
                return;
            const bool asked = socket->read(showRequest.size()) == showRequest;
            if (asked) {
                emit showRequested();
                socket->write(shownAnswer);
            }
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::askHolderToShow(int waitMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    const int stepMs = qBound(1, waitMs, 2000);
    if (!socket.waitForConnected(stepMs))
        return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(stepMs))
        return false;
    QDeadlineTimer deadline(qMax(waitMs, 1000));
    QByteArray answer;
    while (answer.size() < shownAnswer.size() && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            break;
        answer += socket.readAll();
    }
    return answer.startsWith(shownAnswer);
}
