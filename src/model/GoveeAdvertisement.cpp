/*
 * Turns manufacturer data into temperature, humidity and battery, skipping byte 2. The list form
 * returns the first entry that decodes.
 */
#include "model/GoveeAdvertisement.h"

#include "model/GoveePackedReading.h"

std::optional<GoveeAdvertisement> GoveeAdvertisement::decode(const QByteArray &data)
{
    if (data.size() < 7)
        return std::nullopt;
    const auto byte = [&data](int i) { return quint8(data[i]); };
    // Bytes 0 and 1 are read little-endian, so 88 EC gives 0xEC88.
    if ((byte(0) | (byte(1) << 8)) != kCompanyIdentifier)
        return std::nullopt;
    const GoveePackedReading packed = GoveePackedReading::decode(byte(3), byte(4), byte(5));
    GoveeAdvertisement reading;
    reading.tempF = packed.tempF;
    reading.humidity = packed.humidity;
    reading.battery = byte(6);
    return reading;
}

std::optional<GoveeAdvertisement> GoveeAdvertisement::decode(const QList<QByteArray> &entries)
{
    for (const QByteArray &entry : entries) {
        if (const auto reading = decode(entry))
            return reading;
    }
    return std::nullopt;
}
