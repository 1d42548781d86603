/*
 * Keeps the application's settings in memory and writes them as INI text it builds itself, not
 * through QSettings. The constructor reads the file once, unless the file is there but cannot be
 * read. Each change builds a copy of the map, encodes it and writes it through AtomicFile; only
 * after that does it replace m_values under the mutex. encode groups keys into sections and
 * escapes names and values so that QSettings reads the same values back.
 */
#include "platform/SettingsPreferences.h"

#include "platform/AtomicFile.h"
#include "platform/Diagnostics.h"
#include "platform/ReadableFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

// Far beyond any real settings file; a larger one is not read into memory.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

QString standardFileName()
{
    // The path QSettings would use for this organisation and application in INI user scope; the
    // object is built only to ask for it.
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Mirovane"),
                     QStringLiteral("Kestrune"))
        .fileName();
}

QVariantMap readFile(const QString &fileName)
{
    QVariantMap values;
    // A missing file gives an empty map, not an error, so a first run starts with every key unset.
    if (!QFileInfo::exists(fileName))
        return values;
    const QSettings settings(fileName, QSettings::IniFormat);
    for (const QString &key : settings.allKeys())
        values.insert(key, settings.value(key));
    // A partly unreadable file still gives the keys QSettings parsed; only a log line marks what
    // was lost.
    if (settings.status() != QSettings::NoError)
        Diagnostics::log(
            LogArea::Settings,
            QStringLiteral("Could not read all of %1; what could be read is used").arg(fileName));
    return values;
}

bool isHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

QByteArray hexEscape(char16_t c)
{
    // Lowercase digits without padding, so 0xE9 becomes \xe9; iniValue keeps a hex digit that
    // follows from running into it.
    return "\\x" + QByteArray::number(uint(c), 16);
}

// A key or section name: plain characters as they are, the rest as %XX or
// %UXXXX, and "/" inside a key as "\".
QByteArray escapedKey(QStringView key)
{
    QByteArray out;
    for (QChar ch : key) {
        const char16_t c = ch.unicode();
        // For example, "a b" gives a%20b, 0xE9 gives %E9 and 0x263A gives %U263A.
        if (c == u'/')
            out += '\\';
        else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'
                 || c == u'-' || c == u'.')
            out += char(c);
        else if (c <= 0xFF)
            out += '%' + QByteArray::number(uint(c), 16).rightJustified(2, '0').toUpper();
        else
            out += "%U" + QByteArray::number(uint(c), 16).rightJustified(4, '0').toUpper();
    }
    return out;
}

// A value that QSettings reads back as it is (letters, digits and a few
// marks, no space at either end) is written bare, as QSettings writes it.
bool isBare(QStringView text)
{
    // An empty text counts as bare and is written as nothing. A text with a space at either end is
    // quoted instead, so those spaces survive.
    if (text.isEmpty() || text.front() == u' ' || text.back() == u' ')
        return text.isEmpty();
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'
              || c == u'-' || c == u'.' || c == u' ' || c == u':' || c == u'+' || c == u'/' || c == u'@'
              || c == u'(' || c == u')'))
            return false;
    }
    return true;
}

// Any other value quoted: printable ASCII as it is, everything else escaped,
// and the hex digit after a \x escape escaped too so that it does not join it.
QByteArray iniValue(QStringView text)
{
    if (isBare(text))
        return text.toLatin1();
    QByteArray out = "\"";
    bool afterHex = false;
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u'"' || c == u'\\') {
            out += '\\';
            out += char(c);
            afterHex = false;
        } else if (c < 0x20 || c >= 0x7F || (afterHex && isHexDigit(c))) {
            out += hexEscape(c);
            afterHex = true;
        } else {
            out += char(c);
            afterHex = false;
        }
    }
    return out + '"';
}

std::optional<QString> textOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toString();
    case QMetaType::QByteArray:
        // Bytes take QSettings' @ByteArray(...) form, read as Latin-1 so that each byte maps to
        // one character.
        return QStringLiteral("@ByteArray(") + QString::fromLatin1(value.toByteArray()) + u')';
    case QMetaType::QString: {
        const QString text = value.toString();
        // A text that starts with @ gets a second @, so it is not read back as a typed value such
        // as @ByteArray.
        return text.startsWith(u'@') ? u'@' + text : text;
    }
    // Any other type, such as a list or a map, makes encode fail rather than write something that
    // reads back differently.
    default:
        return std::nullopt;
    }
}

} // namespace

SettingsPreferences::SettingsPreferences()
    : SettingsPreferences(standardFileName())
{
}

SettingsPreferences::SettingsPreferences(const QString &fileName)
    : m_fileName(fileName)
    , m_unreadable(ReadableFile::problem(fileName, kMaxFileBytes))
{
    if (m_unreadable.isEmpty())
        m_values = readFile(fileName);
    else
        Diagnostics::log(LogArea::Settings,
                         QStringLiteral("Could not read %1 (%2); it is left as it is and settings are not "
                                        "saved until it can be read")
                             .arg(fileName, m_unreadable));
}

QString SettingsPreferences::unreadableFile() const
{
    std::lock_guard lock(m_mutex);
    return m_unreadable.isEmpty() ? QString() : m_fileName;
}

std::optional<QByteArray> SettingsPreferences::encode(const QVariantMap &values, QString *error)
{
    // Keys without a "/" belong to [General]; the others to the section of
    // their first part, as QSettings writes them.
    QMap<QString, QByteArray> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const auto text = textOf(it.value());
        if (!text) {
            if (error)
                *error = QStringLiteral("the value of \"%1\" has a type the file cannot hold (%2)")
                             .arg(it.key(), QString::fromLatin1(it.value().typeName()));
            return std::nullopt;
        }
        // Only the first slash splits the key. "a/b/c" goes to section a as key b\c, and a key
        // without a slash goes to General.
        const qsizetype slash = it.key().indexOf(u'/');
        const QString section = slash < 0 ? QStringLiteral("General") : it.key().left(slash);
        const QStringView name = slash < 0 ? QStringView(it.key()) : QStringView(it.key()).mid(slash + 1);
        sections[section] += escapedKey(name) + '=' + iniValue(*text) + '\n';
    }
    QByteArray out;
    const auto append = [&out](const QString &section, const QByteArray &lines) {
        if (!out.isEmpty())
            out += '\n';
        out += '[' + escapedKey(section) + "]\n" + lines;
    };
    // General is taken out first so that it leads. The other sections follow in QMap's sorted key
    // order, each set off by a blank line.
    if (sections.contains(QStringLiteral("General")))
        append(QStringLiteral("General"), sections.take(QStringLiteral("General")));
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        append(it.key(), it.value());
    return out;
}

QVariant SettingsPreferences::value(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.value(key);
}

bool SettingsPreferences::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    // The change goes into a copy, so a failed store leaves m_values and the file as they were.
    QVariantMap values = m_values;
    values.insert(key, value);
    return store(values);
}

bool SettingsPreferences::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    // Removing a key that is not there succeeds without touching the file.
    if (!m_values.contains(key))
        return true;
    QVariantMap values = m_values;
    values.remove(key);
    return store(values);
}

bool SettingsPreferences::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

bool SettingsPreferences::store(const QVariantMap &values)
{
    if (!m_unreadable.isEmpty()) {
        // Written now, the file would hold this one setting and lose the rest.
        Diagnostics::log(LogArea::Settings,
                         QStringLiteral("Could not save %1: it cannot be read (%2); the setting keeps its "
                                        "earlier value")
                             .arg(m_fileName, m_unreadable));
        return false;
    }
    QString error;
    const auto text = encode(values, &error);
    const QString folder = QFileInfo(m_fileName).absolutePath();
    // The folder is made only for a map that encodes; an encode error goes straight to the log
    // with its own message.
    if (text && !QDir().mkpath(folder))
        error = QStringLiteral("cannot create ") + folder;
    else if (text && AtomicFile::write(m_fileName, *text, &error)) {
        // m_values changes only after the write has succeeded. Callers hold m_mutex, which store
        // does not take itself.
        m_values = values;
        return true;
    }
    Diagnostics::log(
        LogArea::Settings,
        QStringLiteral("Could not save %1: %2; the setting keeps its earlier value").arg(m_fileName, error));
    return false;
}
