#pragma once

#include <QByteArray>
#include <QList>

class PairingStore;

// POST /pairings on a verified session: add, remove and list pairings. Only
// controllers stored as admin may use it.
class Pairings
{
public:
    struct Outcome
    {
        QByteArray response; // TLV8 body, status 200, "application/pairing+tlv8"
        // Controllers whose pairings were removed: their sessions are to be
        // closed (the requesting one after its response was sent).
        QList<QByteArray> removedControllers;
    };

    // `controllerId` is the verified session's controller.
    static Outcome handle(PairingStore &store, const QByteArray &controllerId, const QByteArray &body);
};
