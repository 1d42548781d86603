/*
 * Builds the LED strip's tile. The constructor puts a bulb label in the header and a mode line at
 * the foot of the rows, then fills both through setState. Later setState calls update the same
 * widgets in place with the strip's newer state.
 */
#include "desktop/panel/DeviceCell.h"

#include "desktop/widgets/ElidedLabel.h"
#include "desktop/widgets/LocaleDateFormat.h"
#include "desktop/widgets/SystemSymbol.h"
#include "desktop/widgets/TextStyle.h"
#include "model/SolarCalculator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using TextStyle::Style;

DeviceCell::DeviceCell(const DeviceReading &device, Mode mode, const QDateTime &now,
                       const SolarCalculator::Observer &observer, QWidget *parent)
    : PanelTile(device.name, parent)
{
    m_bulb = new QLabel(this);
    header()->addWidget(m_bulb, 0, Qt::AlignTop);
    // The stretch pushes the mode line to the bottom of the tile.
    rows()->addStretch(1);
    m_mode = makeLabel(QString(), TextStyle::font(Style::caption), secondaryText());
    rows()->addWidget(m_mode);
    setState(device, mode, now, observer);
}

void DeviceCell::setState(const DeviceReading &device, Mode mode, const QDateTime &now,
                          const SolarCalculator::Observer &observer)
{
    setNameText(device.name);
    QString symbol;
    QColor color;
    switch (mode) {
    case Mode::off:
        symbol = QStringLiteral("lightbulb");
        color = white(30);
        break;
    case Mode::on:
        symbol = QStringLiteral("lightbulb.fill");
        color = Qt::white;
        break;
    case Mode::automatic:
        symbol = QStringLiteral("lightbulb.fill");
        color = QColor::fromRgbF(1.0f, 0.85f, 0.4f);
        break;
    }
    // The pixmap is redrawn only when the symbol or its colour changes, so repeated calls with the
    // same mode skip re-rendering.
    if (symbol != m_symbol || color != m_symbolColor) {
        m_symbol = symbol;
        m_symbolColor = color;
        m_bulb->setObjectName(m_symbol);
        m_bulb->setPixmap(SystemSymbol::pixmap(m_symbol, 14, m_symbolColor, devicePixelRatioF()));
    }
    const bool automatic = mode == Mode::automatic;
    // The longer automatic line uses caption2, the others caption. The font is set only when it
    // differs.
    const QFont font = TextStyle::font(automatic ? Style::caption2 : Style::caption);
    if (m_mode->font() != font)
        m_mode->setFont(font);
    if (automatic)
        m_mode->setFullText(QStringLiteral("Sunset ") + sunsetLabel(now, observer));
    else
        m_mode->setFullText(mode == Mode::on ? QStringLiteral("On") : QStringLiteral("Off"));
}

QString DeviceCell::modeText() const
{
    return m_mode->fullText();
}

QString DeviceCell::sunsetLabel(const QDateTime &now, const SolarCalculator::Observer &observer)
{
    const auto times = SolarCalculator::sunTimes(now, observer);
    // When sunTimes yields nothing, the label is "Auto", so the mode line reads "Sunset Auto".
    if (!times)
        return QStringLiteral("Auto");
    // For example, a sunset at 18:42 shows as "6:42 PM" in an English locale.
    return LocaleDateFormat::fromPattern(QStringLiteral("h:mm a")).format(times->sunset);
}
