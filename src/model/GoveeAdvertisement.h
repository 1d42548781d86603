#pragma once

#include <QByteArray>

#include <optional>

// The reading a thermo-hygrometer broadcasts in its manufacturer data:
// company identifier 0xEC88 (bytes 88 EC), one unused byte, a big-endian
// 24-bit packed reading (bit 23 the temperature's sign; the rest tenths of a
// degree Celsius times 1000 plus tenths of a percent of humidity), then the
// battery in percent. Later bytes are ignored.
struct GoveeAdvertisement
{
    static constexpr quint16 kCompanyIdentifier = 0xEC88;

    double tempF = 0;
    double humidity = 0;
    int battery = 0;

    // Nothing for fewer than 7 bytes or another company identifier.
    static std::optional<GoveeAdvertisement> decode(const QByteArray &manufacturerData);
};
