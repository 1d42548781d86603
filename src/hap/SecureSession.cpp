/*
 * Encrypts outgoing plaintext into length-prefixed authenticated frames and opens incoming ones,
 * with a separate counter per direction as the nonce. decrypt keeps a partial frame buffered
 * across calls, and any bad length or failed tag marks the session failed for good.
 */
#include "hap/SecureSession.h"

#include "hap/HapCrypto.h"

SecureSession::SecureSession(const QByteArray &decryptKey, const QByteArray &encryptKey)
    : m_decryptKey(decryptKey)
    , m_encryptKey(encryptKey)
{
}

SecureSession::~SecureSession()
{
    HapCrypto::wipe(m_decryptKey);
    HapCrypto::wipe(m_encryptKey);
}

QByteArray SecureSession::encrypt(const QByteArray &plaintext)
{
    QByteArray out;
    qsizetype offset = 0;
    // Empty plaintext gives no frames. A 2500-byte input gives frames of 1024, 1024 and 452 bytes,
    // each sealed with the next counter value.
    while (offset < plaintext.size()) {
        const qsizetype length = std::min<qsizetype>(maxFrameLength, plaintext.size() - offset);
        QByteArray aad(2, '\0');
        // The length header doubles as the additional data, so a tampered header fails
        // authentication.
        aad[0] = char(length & 0xff);
        aad[1] = char(length >> 8);
        out.append(aad);
        out.append(HapCrypto::seal(m_encryptKey, HapCrypto::counterNonce(m_encryptCounter++),
                                   plaintext.mid(offset, length), aad));
        offset += length;
    }
    return out;
}

bool SecureSession::decrypt(const QByteArray &received, QByteArray &plaintext)
{
    if (m_failed)
        return false;
    m_buffer.append(received);
    qsizetype at = 0;
    while (m_buffer.size() - at >= 2) {
        const int length = quint8(m_buffer[at]) | (quint8(m_buffer[at + 1]) << 8);
        if (length > maxFrameLength) {
            m_failed = true;
            break;
        }
        // Two header bytes, the ciphertext and the tag: a 100-byte frame needs 118 bytes buffered.
        const qsizetype frameSize = 2 + length + tagSize;
        if (m_buffer.size() - at < frameSize)
            break;
        const auto plain = HapCrypto::open(m_decryptKey, HapCrypto::counterNonce(m_decryptCounter),
                                           m_buffer.mid(at + 2, length + tagSize), m_buffer.mid(at, 2));
        if (!plain) {
            m_failed = true;
            break;
        }
        // The counter advances only after a frame opens.
        ++m_decryptCounter;
        plaintext.append(*plain);
        at += frameSize;
    }
    if (m_failed) {
        m_buffer.clear();
        return false;
    }
    // Consumed frames are dropped in one step, leaving at most one incomplete frame.
    m_buffer.remove(0, at);
    return true;
}
