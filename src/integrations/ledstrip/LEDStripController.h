#pragma once

#include "platform/BluetoothCentral.h"

#include <QByteArray>

#include <array>
#include <memory>

class BLECentralDelegate;

// Drives the connected Bluetooth LED strip ("ELK-BLEDOM"): keeps its last
// power state, brightness, hue and saturation and writes one 9-byte frame
// per operation to the strip's characteristic "FFF3", without response.
//
//   power   7E 00 04 01|00 00 00 00 00 EF
//   colour  7E 00 05 03 red green blue 10 EF
//
// Main thread only; the write is queued to the Bluetooth queue in order.
// Inputs out of range are clamped (hue 0...360, saturation and brightness
// 0...100, a NaN reads as 0), so every component stays a byte.
class LEDStripController
{
public:
    LEDStripController(BluetoothCentral::Peripheral peripheral, BluetoothCentral::Characteristic writeChar,
                       BLECentralDelegate &delegate);

    const BluetoothCentral::Peripheral peripheral;
    const BluetoothCentral::Characteristic writeChar;
    BLECentralDelegate &delegate;

    void setPower(bool on);
    void setBrightness(int percent);
    void setColor(float hue, float saturation);
    void setColorRGB(quint8 r, quint8 g, quint8 b);

    bool isOn() const { return m_isOn; }
    int brightness() const { return m_brightness; }
    float hue() const { return m_hue; }
    float saturation() const { return m_saturation; }

private:
    void sendCurrentColor();
    void sendColor(const std::array<quint8, 3> &rgb);
    void send(const QByteArray &frame);
    static std::array<quint8, 3> hsbToRGB(float hue, float saturation, float brightness);

    bool m_isOn = true;
    int m_brightness = 100;
    float m_hue = 0;
    float m_saturation = 0;
};
