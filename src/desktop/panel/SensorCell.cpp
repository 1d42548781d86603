/*
 * Builds a sensor tile under the PanelTile name. It adds a temperature row, then an info row
 * holding the humidity, a "·" separator, a detail text, and either a battery gauge or a plug
 * symbol. All values come from setReading, which the constructor also calls, so the first draw and
 * later updates share one path. The temperature's colour follows tempColor's bands. Each call
 * picks the detail from showRSSI and the given now.
 */
#include "desktop/panel/SensorCell.h"

#include "desktop/panel/BatteryView.h"
#include "desktop/widgets/ElidedLabel.h"
#include "desktop/widgets/LocaleDateFormat.h"
#include "desktop/widgets/SystemSymbol.h"
#include "desktop/widgets/TextStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using TextStyle::Style;

SensorCell::SensorCell(const SensorReading &sensor, bool showRSSI, const QDateTime &now, QWidget *parent)
    : PanelTile(sensor.displayName(), parent)
    , m_sensor(sensor)
{
    m_temperature =
        makeLabel(QString(), TextStyle::font(Style::title2, QFont::DemiBold), tempColor(sensor.tempF));
    rows()->addWidget(m_temperature);

    auto *info = new QHBoxLayout;
    info->setSpacing(4);
    info->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_humidity = makeLabel(QString(), TextStyle::font(Style::caption), secondaryText());
    info->addWidget(m_humidity);
    m_separator = makeLabel(QStringLiteral("·"), font(), secondaryText());
    info->addWidget(m_separator);
    m_info = makeLabel(QString(), TextStyle::font(Style::caption), secondaryText());
    // Stretch factor 1 gives the detail text the spare width, which keeps the gauge or plug at the
    // trailing edge.
    info->addWidget(m_info, 1);
    // The battery gauge (or the mains plug) closes the last row, so the name
    // has the tile's whole width ("Living Room" on one line, "GVH5075_" /
    // "ABCD" on two) and the temperature its own.
    if (sensor.source == SensorSource::govee) {
        // m_battery records that a gauge was added; showsBattery reports it.
        m_battery = true;
        m_batteryView = new BatteryView(sensor.battery, this);
        info->addWidget(m_batteryView, 0, Qt::AlignVCenter);
    } else {
        auto *plug = new QLabel(this);
        plug->setObjectName(QStringLiteral("powerplug.fill"));
        plug->setPixmap(
            SystemSymbol::pixmap(QStringLiteral("powerplug.fill"), 11, white(40), devicePixelRatioF()));
        info->addWidget(plug, 0, Qt::AlignVCenter);
    }
    rows()->addLayout(info);
    setReading(sensor, showRSSI, now);
}

void SensorCell::setReading(const SensorReading &sensor, bool showRSSI, const QDateTime &now)
{
    m_sensor = sensor;
    setNameText(sensor.displayName());
    // Only tiles with a gauge take the battery value.
    if (m_batteryView)
        m_batteryView->setPct(sensor.battery);
    // The value is shown to one decimal exactly as stored, with no unit conversion: 72.349 becomes
    // "72.3°".
    m_temperature->setFullText(QString::asprintf("%.1f°", sensor.tempF));
    setLabelColor(m_temperature, tempColor(sensor.tempF));
    // The humidity is rounded to a whole number, and "%%" prints the percent sign: 45.6 becomes
    // "46%".
    m_humidity->setFullText(QString::asprintf("%.0f%%", sensor.humidity));
    QString detail;
    // Shift mode takes precedence: a reading heard a second ago still shows its RSSI, for example
    // "-67".
    if (showRSSI)
        detail = QString::number(sensor.rssi);
    else if (sensor.lastSeen.isValid() && sensor.lastSeen.msecsTo(now) > 60000)
        detail = LocaleDateFormat::fromSkeleton(QStringLiteral("jm")).format(sensor.lastSeen);
    m_info->setFullText(detail);
    // The separator and the detail are hidden together, so an empty detail leaves no stray "·"
    // after the humidity.
    m_separator->setVisible(!detail.isEmpty());
    m_info->setVisible(!detail.isEmpty());
}

QString SensorCell::temperatureText() const
{
    return m_temperature->fullText();
}

QString SensorCell::humidityText() const
{
    return m_humidity->fullText();
}

QString SensorCell::infoText() const
{
    return m_info->fullText();
}

bool SensorCell::showsBattery() const
{
    return m_battery;
}

QColor SensorCell::tempColor(double tempF)
{
    // The bands are checked from the highest down, so each value lands in the first band whose
    // lower bound it meets. For example, 79.95 is red, 79.94 is orange and 69.94 is blue. A value
    // such as 74.96, which the one-decimal text shows as "75.0", gets the same colour as 75.0.
    if (tempF >= 79.95)
        return QColor::fromRgbF(0.95f, 0.65f, 0.65f);
    if (tempF >= 74.95)
        return QColor::fromRgbF(0.98f, 0.78f, 0.58f);
    if (tempF >= 69.95)
        return QColor::fromRgbF(0.65f, 0.92f, 0.72f);
    return QColor::fromRgbF(0.70f, 0.88f, 1.00f);
}
