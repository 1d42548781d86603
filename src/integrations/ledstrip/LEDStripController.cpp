/*
 * Builds the strip's power and colour frames and writes each through the delegate's central.
 * Brightness, hue and saturation are stored so that setBrightness and setColor can both resend the
 * full colour from them via hsbToRGB. setColorRGB instead scales the given components by the
 * stored brightness and does not store them. Power frames leave the colour state alone.
 */
#include "integrations/ledstrip/LEDStripController.h"

#include "model/BLECentralDelegate.h"

#include <algorithm>
#include <cmath>

namespace {

// A NaN becomes 0, any other value is held to 0...high; hue 400 gives 360 and −5 gives 0.
float clamped(float value, float high)
{
    if (std::isnan(value))
        return 0;
    return std::clamp(value, 0.0f, high);
}

// Truncates toward zero into a byte; the arithmetic before it stays 32-bit float.
quint8 toByte(float component)
{
    // The fraction is cut off rather than rounded: 127.9 gives 127.
    if (std::isnan(component))
        return 0;
    return quint8(std::clamp(component, 0.0f, 255.0f));
}

} // namespace

LEDStripController::LEDStripController(BluetoothCentral::Peripheral peripheral,
                                       BluetoothCentral::Characteristic writeChar,
                                       BLECentralDelegate &delegate)
    : peripheral(std::move(peripheral))
    , writeChar(std::move(writeChar))
    , delegate(delegate)
{
}

void LEDStripController::setPower(bool on)
{
    m_isOn = on;
    const char state = on ? 0x01 : 0x00;
    // The lengths are given explicitly because the literals contain zero bytes, which would
    // otherwise end them early.
    send(QByteArray("\x7E\x00\x04", 3) + state + QByteArray("\x00\x00\x00\x00\xEF", 5));
}

void LEDStripController::setBrightness(int percent)
{
    m_brightness = std::clamp(percent, 0, 100);
    sendCurrentColor();
}

void LEDStripController::setColor(float hue, float saturation)
{
    m_hue = clamped(hue, 360);
    m_saturation = clamped(saturation, 100);
    sendCurrentColor();
}

void LEDStripController::setColorRGB(quint8 r, quint8 g, quint8 b)
{
    // Brightness 50 with red 255 gives 0.5 × 255 = 127.5, sent as 127. A later setBrightness
    // resends from hue and saturation, not from these components.
    const float scale = float(m_brightness) / 100;
    sendColor({toByte(scale * float(r)), toByte(scale * float(g)), toByte(scale * float(b))});
}

void LEDStripController::sendCurrentColor()
{
    sendColor(hsbToRGB(m_hue, m_saturation, float(m_brightness)));
}

void LEDStripController::sendColor(const std::array<quint8, 3> &rgb)
{
    QByteArray frame("\x7E\x00\x05\x03", 4);
    frame.append(char(rgb[0]));
    frame.append(char(rgb[1]));
    frame.append(char(rgb[2]));
    frame.append("\x10\xEF", 2);
    send(frame);
}

void LEDStripController::send(const QByteArray &frame)
{
    delegate.central().writeValue(peripheral, writeChar, frame, BluetoothCentral::WriteType::withoutResponse);
}

std::array<quint8, 3> LEDStripController::hsbToRGB(float hue, float saturation, float brightness)
{
    // Hue 360 gives sector 6, which i % 6 maps to sector 0, the same as hue 0. Hue 120, saturation
    // 100, brightness 100: x = 2, f = 0, p = t = 0, so case 2 gives (0, 255, 0).
    const float x = hue / 360.0f * 6.0f;
    const int i = int(x);
    const float f = x - float(i);
    const float S = saturation / 100.0f;
    const float V = brightness / 100.0f;
    const float p = V * (1.0f - S);
    const float q = V * (1.0f - S * f);
    const float t = V * (1.0f - S * (1.0f - f));
    float r, g, b;
    switch (i % 6) {
    case 0:
        r = V, g = t, b = p;
        break;
    case 1:
        r = q, g = V, b = p;
        break;
    case 2:
        r = p, g = V, b = t;
        break;
    case 3:
        r = p, g = q, b = V;
        break;
    case 4:
        r = t, g = p, b = V;
        break;
    default:
        r = V, g = p, b = q;
        break;
    }
    return {toByte(r * 255.0f), toByte(g * 255.0f), toByte(b * 255.0f)};
}
