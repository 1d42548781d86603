#pragma once

#include <QByteArray>

// The framing of a verified connection: each frame is a 2-byte
// little-endian plaintext length (at most 1024, the frame's additional data),
// the ChaCha20-Poly1305 ciphertext and its 16-byte tag; each direction counts
// its frames from 0 as the 64-bit nonce. The accessory uses
// SecureSession(controllerToAccessory, accessoryToController); a controller
// the other way round.
class SecureSession
{
public:
    static constexpr int maxFrameLength = 1024;
    static constexpr int tagSize = 16;

    SecureSession(const QByteArray &decryptKey, const QByteArray &encryptKey);
    ~SecureSession();
    SecureSession(const SecureSession &) = delete;
    SecureSession &operator=(const SecureSession &) = delete;

    // The plaintext as frames ready to send.
    QByteArray encrypt(const QByteArray &plaintext);

    // Takes received bytes, appends the plaintext of every complete frame to
    // `plaintext` and keeps an incomplete frame for the next call. false when
    // a frame fails to authenticate or announces more than 1024 bytes: the
    // connection must then be closed (the session stays failed).
    [[nodiscard]] bool decrypt(const QByteArray &received, QByteArray &plaintext);

    bool failed() const { return m_failed; }
    // Bytes of an incomplete frame waiting for more input (at most one frame).
    int pendingBytes() const { return int(m_buffer.size()); }

private:
    QByteArray m_decryptKey;
    QByteArray m_encryptKey;
    quint64 m_decryptCounter = 0;
    quint64 m_encryptCounter = 0;
    QByteArray m_buffer;
    bool m_failed = false;
};
