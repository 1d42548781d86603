#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A real, tiny file system for fault tests: a tmpfs that can be filled to
// its last page (a full disk), and read-only bind mounts of its folders.
// Mounting needs a private mount namespace, which test programs named
// *_mountns_test get; elsewhere ok() is false and nothing is mounted.
class ScratchFileSystem
{
public:
    static constexpr int PageSize = 4096;

    // Mounted over `at` when given (it must exist), else over a fresh folder.
    explicit ScratchFileSystem(int pages = 64, const QString &at = QString())
        : m_at(at)
    {
        if (!privateMounts()) {
            m_error = QStringLiteral("not in a private mount namespace (name the test *_mountns_test)");
            return;
        }
        const QByteArray where = QFile::encodeName(path());
        const QByteArray options = "size=" + QByteArray::number(qint64(pages) * PageSize) + ",mode=0755";
        if (!m_dir.isValid() || ::mount("tmpfs", where.constData(), "tmpfs", 0, options.constData()) != 0) {
            m_error = QStringLiteral("mount tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_mounts.append(where);
        QDir(path()).mkdir(QStringLiteral(".filler"));
    }
    ~ScratchFileSystem()
    {
        for (auto it = m_mounts.crbegin(); it != m_mounts.crend(); ++it)
            ::umount2(it->constData(), MNT_DETACH);
    }
    ScratchFileSystem(const ScratchFileSystem &) = delete;
    ScratchFileSystem &operator=(const ScratchFileSystem &) = delete;

    bool ok() const { return !m_mounts.isEmpty(); }
    const QString &error() const { return m_error; }
    QString path() const { return m_at.isEmpty() ? m_dir.path() : m_at; }
    QString filePath(const QString &name) const { return path() + u'/' + name; }

    // Takes every free page with filler files, then gives `pagesLeft` back.
    void fill(int pagesLeft = 0)
    {
        for (;;) {
            const QByteArray name = QFile::encodeName(fillerPath(m_fillers));
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0)
                break;
            const QByteArray page(PageSize, 'f');
            const bool written = ::write(fd, page.constData(), PageSize) == PageSize;
            ::close(fd);
            if (!written) {
                ::unlink(name.constData());
                break;
            }
            ++m_fillers;
        }
        while (pagesLeft-- > 0 && m_fillers > 0)
            QFile::remove(fillerPath(--m_fillers));
    }
    // Frees every page the filler took.
    void release()
    {
        while (m_fillers > 0)
            QFile::remove(fillerPath(--m_fillers));
    }

    // Mounts `folder` (inside this file system) read-only over itself.
    bool bindReadOnly(const QString &folder)
    {
        const QByteArray where = QFile::encodeName(folder);
        if (::mount(where.constData(), where.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_mounts.append(where);
        return ::mount(nullptr, where.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }

private:
    // Started by tests/with-mount-namespace, and outside the namespace it left.
    static bool privateMounts()
    {
        char mine[64] = {};
        const QByteArray outer = qgetenv("KESTRUNE_OUTER_MOUNT_NS");
        return !outer.isEmpty() && ::readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) > 0
            && outer != QByteArray(mine);
    }
    QString fillerPath(int index) const { return filePath(QStringLiteral(".filler/%1").arg(index)); }

    QString m_at;
    QTemporaryDir m_dir;
    QList<QByteArray> m_mounts;
    QString m_error;
    int m_fillers = 0;
};
