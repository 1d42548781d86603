// The encrypted framing of a verified connection. The first byte chooses
// between bytes as received (almost never authentic) and frames a controller
// really sent, cut into pieces and optionally with one byte changed; authentic
// frames must give back exactly the plaintext sent.

#include "FuzzSupport.h"

#include "hap/SecureSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray toAccessory(32, '\x11');
    static const QByteArray toController(32, '\x22');
    Fuzz::Reader in(data, size);
    const quint8 mode = in.byte();
    const size_t piece = 1 + in.byte();
    const quint16 flip = quint16(in.byte() << 8 | in.byte());

    SecureSession accessory(toAccessory, toController);
    QByteArray received;
    QByteArray sent;
    if (mode & 1) {
        SecureSession controller(toController, toAccessory);
        sent = in.rest();
        received = controller.encrypt(sent);
        if (mode & 2) {
            if (received.isEmpty())
                return 0;
            received[flip % received.size()] = char(received[flip % received.size()] ^ (mode | 1));
        }
    } else {
        received = in.rest();
    }

    QByteArray plaintext;
    bool ok = true;
    for (qsizetype at = 0; at < received.size() && ok; at += qsizetype(piece))
        ok = accessory.decrypt(received.mid(at, qsizetype(piece)), plaintext);
    if (accessory.pendingBytes() > 2 + SecureSession::maxFrameLength + SecureSession::tagSize)
        __builtin_trap();
    if ((mode & 3) == 1 && (!ok || plaintext != sent || accessory.pendingBytes() != 0))
        __builtin_trap();
    // The accessory's answer must open on the controller's side.
    if (ok && !plaintext.isEmpty()) {
        SecureSession controller(toController, toAccessory);
        QByteArray echoed;
        if (!controller.decrypt(accessory.encrypt(plaintext), echoed) || echoed != plaintext)
            __builtin_trap();
    }
    return 0;
}
