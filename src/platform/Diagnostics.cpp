/*
 * Writes each diagnostic line, prefixed with its area's tag, either to a sink that can be swapped
 * in or to standard output. One process-wide mutex guards both the sink and every write, so lines
 * from different threads never interleave and setSink cannot swap the sink in the middle of a
 * line. Line breaks in a message are escaped before the lock is taken.
 */
#include "platform/Diagnostics.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace {
// Function-local statics are built on their first call, and the language makes that thread-safe,
// so the order of static setup across files does not matter.
std::mutex &sinkMutex()
{
    static std::mutex m;
    return m;
}
Diagnostics::Sink &currentSink()
{
    static Diagnostics::Sink sink;
    return sink;
}
void write(const QString &line)
{
    // One line stays one line: embedded breaks would let input forge entries.
    QString text = line;
    // For example, the message "a" newline "b" comes out as the literal text a\nb, so one call
    // always gives one output line.
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));

    std::lock_guard lock(sinkMutex());
    // The sink runs while the mutex is held, so its calls are serialised. A sink must not log
    // through Diagnostics itself, because std::mutex is not recursive.
    if (const auto &sink = currentSink()) {
        sink(text);
        return;
    }
    // Only this path adds the newline: a sink receives the line without a trailing break.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Each line is flushed at once, so it shows up even when stdout is a buffered pipe or file.
    std::fflush(stdout);
}

} // namespace

QString Diagnostics::tag(LogArea area)
{
    switch (area) {
    case LogArea::Untagged:
        return {};
    case LogArea::Bluetooth:
        return QStringLiteral("[BLE]");
    case LogArea::Bonjour:
        return QStringLiteral("[Bonjour]");
    case LogArea::Devices:
        return QStringLiteral("[Devices]");
    case LogArea::History:
        return QStringLiteral("[DB]");
    case LogArea::HomeKit:
        return QStringLiteral("[HomeKit]");
    case LogArea::HomePod:
        return QStringLiteral("[HomePod]");
    case LogArea::LedStrip:
        return QStringLiteral("[LED]");
    case LogArea::Login:
        return QStringLiteral("[Login]");
    case LogArea::Mysa:
        return QStringLiteral("[Mysa]");
    case LogArea::Program:
        return QStringLiteral("[Kestrune]");
    case LogArea::Roku:
        return QStringLiteral("[Roku]");
    case LogArea::Settings:
        return QStringLiteral("[Settings]");
    case LogArea::Web:
        return QStringLiteral("[Web]");
    }
    // This is reached only for a value outside the named enumerators, for example one cast from an
    // int, and gives no tag.
    return {};
}

void Diagnostics::log(LogArea area, const QString &message)
{
    const QString prefix = tag(area);
    // An untagged line gets no prefix, so it also gets no leading space.
    write(prefix.isEmpty() ? message : prefix + QLatin1Char(' ') + message);
}

Diagnostics::Sink Diagnostics::setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex());
    // The swap takes the same lock as write(), so a line already being written finishes with the
    // old sink.
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}
