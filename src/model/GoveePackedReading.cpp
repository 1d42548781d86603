/*
 * Unpacks the three-byte reading. For example, 03 4B 2D gives 215853, which is 21.5 °C (70.7 °F)
 * and 85.3 % humidity.
 */
#include "model/GoveePackedReading.h"

GoveePackedReading GoveePackedReading::decode(quint8 high, quint8 middle, quint8 low)
{
    const qint32 magnitude = ((high << 16) | (middle << 8) | low) & 0x7FFFFF;
    const qint32 tenthsC = magnitude / 1000;
    const double tempC = double((high & 0x80) ? -tenthsC : tenthsC) / 10;
    GoveePackedReading reading;
    reading.tempF = tempC * 9 / 5 + 32;
    reading.humidity = double(magnitude % 1000) / 10;
    return reading;
}
