#pragma once

#include <QtGlobal>

// The thermo-hygrometer's packed reading, as its advertisements and its
// on-board history both carry it: three bytes, a big-endian 24-bit number
// whose bit 23 is the temperature's sign and whose bits 0 to 22 hold tenths
// of a degree Celsius times 1000 plus tenths of a percent of humidity.
struct GoveePackedReading
{
    double tempF = 0; // degrees Fahrenheit
    double humidity = 0; // percent

    // The magnitude's thousands are truncated toward zero, so a negative
    // reading below 0.1 °C reads as 0 °C.
    static GoveePackedReading decode(quint8 high, quint8 middle, quint8 low);
};
