#pragma once

// Shared pieces of the libFuzzer harnesses: a quiet Qt application and a
// reader that cuts one input into the several messages a parser meets in turn.

#include "platform/Diagnostics.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace Fuzz {

// A QCoreApplication for code that needs one, and diagnostic lines dropped:
// they are many, and printing them would slow every run to a crawl.
inline void initialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    Diagnostics::setSink([](const QString &) {});
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Reads an input front to back. Messages are length-prefixed (one byte,
// or two big-endian bytes for `wide`), so any byte may appear inside them.
class Reader
{
public:
    Reader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool atEnd() const { return m_pos >= m_size; }
    quint8 byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    QByteArray take(size_t length)
    {
        length = std::min(length, m_size - m_pos);
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), qsizetype(length));
        m_pos += length;
        return out;
    }
    QByteArray message(bool wide = false)
    {
        size_t length = byte();
        if (wide)
            length = (length << 8) | byte();
        return take(length);
    }
    QByteArray rest() { return take(m_size - m_pos); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace Fuzz

#define KESTRUNE_FUZZ_QT_INIT                                                                                \
    extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)                                             \
    {                                                                                                        \
        Fuzz::initialize(argc, argv);                                                                        \
        return 0;                                                                                            \
    }
