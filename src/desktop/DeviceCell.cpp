#include "desktop/DeviceCell.h"

#include "model/SolarCalculator.h"
#include "desktop/LocaleDateFormat.h"
#include "desktop/SystemSymbol.h"
#include "desktop/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using TextStyle::Style;

// Builds the tile for one LED device, picking a bulb symbol and tint from the LED state and
// showing the mode at the bottom. In automatic mode the mode line gives the sunset time computed
// for the moment passed in.
DeviceCell::DeviceCell(const DeviceReading &device, LEDState ledState, const QDateTime &now, QWidget *parent)
    : PanelTile(device.name, parent)
{
    switch (ledState) {
    case LEDState::off:
        m_symbol = QStringLiteral("lightbulb");
        m_symbolColor = white(30);
        break;
    case LEDState::on:
        m_symbol = QStringLiteral("lightbulb.fill");
        m_symbolColor = Qt::white;
        break;
    case LEDState::automatic:
        m_symbol = QStringLiteral("lightbulb.fill");
        m_symbolColor = QColor::fromRgbF(1.0f, 0.85f, 0.4f);
        break;
    }
    auto *bulb = new QLabel(this);
    bulb->setObjectName(m_symbol);
    bulb->setPixmap(SystemSymbol::pixmap(m_symbol, 14, m_symbolColor, devicePixelRatioF()));
    header()->addWidget(bulb, 0, Qt::AlignTop);

    // The stretch pushes the mode label to the bottom of the tile.
    rows()->addStretch(1);
    // Automatic mode uses the smaller caption2 font; on and off use caption.
    if (ledState == LEDState::automatic)
        m_mode = makeLabel(QStringLiteral("Sunset ") + sunsetLabel(now), TextStyle::font(Style::caption2), white(50));
    else
        m_mode = makeLabel(ledState == LEDState::on ? QStringLiteral("On") : QStringLiteral("Off"),
                           TextStyle::font(Style::caption), white(50));
    rows()->addWidget(m_mode);
}

QString DeviceCell::modeText() const
{
    return m_mode->text();
}

// Falls back to "Auto" when no sun times can be computed for the moment; otherwise it formats the
// sunset as hour, minutes and am/pm.
QString DeviceCell::sunsetLabel(const QDateTime &now)
{
    const auto times = SolarCalculator::sunTimes(now);
    if (!times)
        return QStringLiteral("Auto");
    return LocaleDateFormat::fromPattern(QStringLiteral("h:mm a")).format(times->sunset);
}
