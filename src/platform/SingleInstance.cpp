#include "platform/SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QByteArray showRequest = "show\n";
const QByteArray shownAnswer = "shown\n";
// A client that says nothing is dropped after this long.
constexpr int requestTimeoutMs = 5000;
const QString lockName = QStringLiteral(".kestrune.lock");
const QString socketName = QStringLiteral(".kestrune.socket");

// The folder as the file system knows it: the same for every way to it.
QString canonicalFolder(const QString &dataDir)
{
    const QString canonical = QFileInfo(dataDir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(dataDir).absoluteFilePath()) : canonical;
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
    , m_dataDir(dataDir)
    , m_runtimeDir(runtimeDir)
{
    locate();
}

SingleInstance::~SingleInstance()
{
    if (m_server) {
        m_server->close();
        delete m_server;
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd); // also lets the lock go
}

void SingleInstance::locate()
{
    const QString folder = canonicalFolder(m_dataDir);
    m_lockPath = folder + u'/' + lockName;
    m_socketPath = folder + u'/' + socketName;
    if (QFile::encodeName(m_socketPath).size() < qsizetype(sizeof(sockaddr_un::sun_path)))
        return;
    // Too long for a socket address: a name of the folder's own elsewhere.
    const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
    const QString elsewhere = m_runtimeDir.isEmpty() ? QDir::tempPath() : m_runtimeDir;
    m_socketPath = elsewhere
        + QStringLiteral("/kestrune-%1-%2.socket")
              .arg(QString::number(getuid()), QString::fromLatin1(digest.left(16)));
}

QString SingleInstance::socketPath() const
{
    if (m_lockFd < 0) {
        const QString written = holder().second;
        if (!written.isEmpty())
            return written;
    }
    return m_socketPath;
}

SingleInstance::Outcome SingleInstance::claim(QString *detail, int waitMs)
{
    const auto fail = [detail](const QString &why) {
        if (detail)
            *detail = why;
        return Outcome::failed;
    };
    if (m_dataDir.isEmpty())
        return fail(QStringLiteral("no data folder for the lock"));
    if (!QDir().mkpath(m_dataDir))
        return fail(QStringLiteral("cannot create %1").arg(m_dataDir));
    locate(); // the folder exists now: its canonical path is known
    const QByteArray lockFile = QFile::encodeName(m_lockPath);
    int fd = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = ::open(lockFile.constData(), O_RDONLY | O_CLOEXEC); // a lock needs no write
    if (fd < 0)
        return fail(
            QStringLiteral("cannot open %1: %2").arg(m_lockPath, QString::fromLocal8Bit(strerror(errno))));

    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_lockFd = fd;
            // Who holds it and where it listens, for a later start; a disk
            // too full for these few bytes only costs that start the pid.
            const QByteArray note =
                QByteArray::number(qint64(getpid())) + '\n' + QFile::encodeName(m_socketPath) + '\n';
            if (::ftruncate(fd, 0) == 0)
                (void)!::pwrite(fd, note.constData(), size_t(note.size()), 0);
            QString why;
            if (!listen(&why)) {
                // This process is the hub all the same; only a later start
                // cannot reach it.
                if (detail)
                    *detail = why;
            }
            return Outcome::first;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const QString why = QString::fromLocal8Bit(strerror(errno));
            ::close(fd);
            return fail(QStringLiteral("cannot lock %1: %2").arg(m_lockPath, why));
        }
        const auto [pid, socket] = holder();
        if (askHolderToShow(socket.isEmpty() ? m_socketPath : socket,
                            int(qMax<qint64>(deadline.remainingTime(), 0)))) {
            ::close(fd);
            if (detail)
                *detail = QString::number(holder().first);
            return Outcome::handedOver;
        }
        if (deadline.hasExpired()) {
            ::close(fd);
            // A live holder is a running hub, even one too busy to answer.
            if (detail)
                *detail = QString::number(holder().first);
            return Outcome::busy;
        }
        // The holder is starting (not listening yet) or ending (its lock
        // about to go): look again shortly. Nothing else runs yet.
        QThread::msleep(100);
    }
}

std::pair<qint64, QString> SingleInstance::holder() const
{
    QFile file(m_lockPath);
    if (!file.open(QIODevice::ReadOnly))
        return {0, QString()};
    const QList<QByteArray> lines = file.read(4096).split('\n');
    const qint64 pid = lines.value(0).toLongLong();
    return {pid, QFile::decodeName(lines.value(1))};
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

bool SingleInstance::askHolderToShow(const QString &socketPath, int waitMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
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
