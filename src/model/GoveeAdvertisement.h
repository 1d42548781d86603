#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// The reading a thermo-hygrometer broadcasts in its manufacturer data:
// company identifier 0xEC88 (bytes 88 EC), one unused byte, the 3-byte
// packed reading (GoveePackedReading), then the battery in percent. Later
// bytes are ignored.
struct GoveeAdvertisement
{
    static constexpr quint16 kCompanyIdentifier = 0xEC88;

    double tempF = 0;
    double humidity = 0;
    int battery = 0;

    // Nothing for fewer than 7 bytes or another company identifier.
    [[nodiscard]] static std::optional<GoveeAdvertisement> decode(const QByteArray &manufacturerData);
    // A device may list several manufacturer entries (each its company
    // identifier, little-endian, then its payload): the sensor's entry is
    // decoded wherever it stands among them.
    [[nodiscard]] static std::optional<GoveeAdvertisement> decode(
        const QList<QByteArray> &manufacturerEntries);
};
