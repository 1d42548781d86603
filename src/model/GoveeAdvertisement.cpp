#include "model/GoveeAdvertisement.h"

#include <cstdlib>

std::optional<GoveeAdvertisement> GoveeAdvertisement::decode(const QByteArray &data)
{
    if (data.size() < 7)
        return std::nullopt;
    const auto byte = [&data](int i) { return quint8(data[i]); };
    if ((byte(0) | (byte(1) << 8)) != kCompanyIdentifier)
        return std::nullopt;
    const qint32 raw = (byte(3) << 16) | (byte(4) << 8) | byte(5);
    const qint32 v = (byte(3) & 0x80) ? -(raw & 0x7FFFFF) : raw;
    // Integer division truncates toward zero, so -0.x °C reads as 0.
    const double tempC = double(v / 1000) / 10;
    GoveeAdvertisement reading;
    reading.humidity = double(std::abs(v) % 1000) / 10;
    reading.battery = byte(6);
    reading.tempF = tempC * 9 / 5 + 32;
    return reading;
}
