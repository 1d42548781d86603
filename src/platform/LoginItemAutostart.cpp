/*
 * Keeps the login item as the desktop file kestrune.desktop in an autostart folder, with the
 * folder and the executable fixed at construction. status() reads the file back through
 * entryValue(). registerItem() writes it with an Exec value built by execArgument(). execProgram()
 * undoes that quoting, so followProgram() can compare the program an entry starts with this one
 * and rewrite the entry. buildTree() looks upward for CMakeCache.txt to detect a build-tree
 * executable: caveat() reports it, and followProgram() never points the entry at it.
 */
#include "platform/LoginItemAutostart.h"

#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

LoginItemAutostart::LoginItemAutostart(QString autostartDir, QString executable)
    : m_dir(std::move(autostartDir))
    , m_executable(std::move(executable))
{
}

QString LoginItemAutostart::defaultAutostartDir()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // With no config location the folder is empty, and filePath(), status() and registerItem() all
    // treat that as having no autostart folder.
    return config.isEmpty() ? QString() : config + QStringLiteral("/autostart");
}

QString LoginItemAutostart::defaultExecutable()
{
    // Without an application object the executable is empty, so status() gives notFound and
    // registerItem() fails.
    return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

QString LoginItemAutostart::filePath() const
{
    return m_dir.isEmpty() ? QString() : m_dir + QStringLiteral("/kestrune.desktop");
}

namespace {

// The value of `key` in the [Desktop Entry] group, or none.
std::optional<QString> entryValue(const QByteArray &contents, const QString &key)
{
    // Only keys inside the [Desktop Entry] group count, and each group header switches that on or
    // off. Lines before any header are skipped. The first match wins, and both sides are trimmed,
    // so "Exec = /usr/bin/k" gives "/usr/bin/k".
    bool inEntry = false;
    for (const QByteArray &raw : contents.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        // The check eq > 0 skips a line that begins with '='.
        if (eq > 0 && line.left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed();
    }
    return std::nullopt;
}

} // namespace

LoginItem::Status LoginItemAutostart::status() const
{
    // An unusable executable gives notFound even when the desktop file exists.
    if (m_executable.isEmpty() || !QFileInfo(m_executable).isExecutable() || m_dir.isEmpty())
        return Status::notFound;
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return Status::notRegistered;
    // A desktop file is small; anything larger is not ours.
    const QByteArray contents = file.read(64 * 1024);
    if (!entryValue(contents, QStringLiteral("Exec")))
        return Status::notRegistered;
    // Only Hidden=true or X-GNOME-Autostart-enabled=false switch the entry off. Any other value,
    // or a missing key, leaves it enabled.
    if (entryValue(contents, QStringLiteral("Hidden")) == QStringLiteral("true"))
        return Status::notRegistered;
    if (entryValue(contents, QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false"))
        return Status::notRegistered;
    return Status::enabled;
}

QString LoginItemAutostart::execArgument(const QString &executable)
{
    QString escaped = executable;
    // '%' is doubled first so it is not read as a field code: "/opt/a%b" becomes "/opt/a%%b".
    escaped.replace(u'%', QStringLiteral("%%"));
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (QChar c : escaped)
        needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes)
        return escaped;
    QString quoted;
    for (QChar c : escaped) {
        // Trace for "/a b/$x": the space makes it need quotes, the loop gives /a b/\$x, and
        // doubling the backslash then gives "/a b/\\$x" in quotes.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    // Inside a desktop file's string value a backslash itself is escaped once more.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}

namespace {

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

bool LoginItemAutostart::registerItem(QString *error)
{
    // Every check runs before mkpath, so nothing is created when registering cannot succeed.
    if (m_dir.isEmpty())
        return fail(error, QStringLiteral("No autostart folder"));
    if (m_executable.isEmpty() || !QFileInfo(m_executable).isExecutable())
        return fail(error, QStringLiteral("The program's executable was not found"));
    // A line break would end the Exec line and let the rest of the path stand as a key of its own.
    if (m_executable.contains(u'\n') || m_executable.contains(u'\r'))
        return fail(error, QStringLiteral("The program's path cannot be written into a desktop file"));
    if (!QDir().mkpath(m_dir))
        return fail(error, QStringLiteral("Cannot create %1").arg(m_dir));
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Kestrune\n"
                                        "Exec=%1\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(execArgument(m_executable));
    return AtomicFile::write(filePath(), text.toUtf8(), error);
}

bool LoginItemAutostart::unregisterItem(QString *error)
{
    const QString path = filePath();
    // A missing file, or no folder at all, counts as already unregistered.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.remove())
        return fail(error, file.errorString());
    return true;
}

QString LoginItemAutostart::buildTree() const
{
    if (m_executable.isEmpty())
        return {};
    // The walk starts at the executable's folder and goes up to the root; cdUp() fails at the root
    // and the walk ends with an empty result.
    for (QDir dir = QFileInfo(m_executable).absoluteDir();;) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("CMakeCache.txt"))))
            return dir.path();
        if (!dir.cdUp())
            return {};
    }
}

QString LoginItemAutostart::caveat() const
{
    if (buildTree().isEmpty())
        return {};
    return QStringLiteral("the entry points into the build tree: %1; \"make install\" installs the "
                          "program for good")
        .arg(m_executable);
}

QString LoginItemAutostart::execProgram(const QString &execValue)
{
    // The desktop file's string escapes first (a backslash is written twice).
    QString value;
    // Only a pair of backslashes collapses to one; a single backslash is kept for the quote
    // parsing below.
    for (qsizetype i = 0; i < execValue.size(); ++i) {
        if (execValue[i] == u'\\' && i + 1 < execValue.size() && execValue[i + 1] == u'\\')
            ++i;
        value += execValue[i];
    }
    // Then the first argument, quoted or not, and the doubled '%'.
    QString program;
    qsizetype i = 0;
    // Inside quotes, reading stops at the first quote that is not escaped, and a backslash takes
    // the next character literally. For example, the value quoted "/a b/\$x" gives /a b/$x.
    if (value.startsWith(u'"')) {
        for (i = 1; i < value.size() && value[i] != u'"'; ++i) {
            if (value[i] == u'\\' && i + 1 < value.size())
                ++i;
            program += value[i];
        }
    } else {
        // Unquoted, the program ends at the first space: "/usr/bin/k --hidden" gives "/usr/bin/k".
        const qsizetype end = value.indexOf(u' ');
        program = end < 0 ? value : value.left(end);
    }
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return program;
}

bool LoginItemAutostart::followProgram(QString *previous, QString *error)
{
    if (previous)
        previous->clear();
    // This is not an error: there is nothing to follow unless the entry is enabled and this
    // executable lies outside a build tree.
    if (status() != Status::enabled || !buildTree().isEmpty())
        return true;
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return true; // gone since status() looked: nothing to follow
    const QString started =
        execProgram(entryValue(file.read(64 * 1024), QStringLiteral("Exec")).value_or(QString()));
    file.close();
    // Two paths to one file (a symbolic link, "..") are the same program.
    const auto same = [](const QString &a, const QString &b) {
        // canonicalFilePath() is empty for a file that does not exist, so a missing program
        // matches only by an identical string.
        const QString canonicalA = QFileInfo(a).canonicalFilePath();
        return a == b || (!canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath());
    };
    if (same(started, m_executable))
        return true;
    // registerItem() writes the whole fixed text again, so any other keys the old entry had are
    // dropped.
    if (!registerItem(error))
        return false;
    // `previous` is set only after the rewrite has succeeded.
    if (previous)
        *previous = started;
    return true;
}
