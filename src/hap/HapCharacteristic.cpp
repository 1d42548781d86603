/*
 * Holds one characteristic value of a fixed format behind a mutex. Every incoming value first
 * passes through normalised. Strings are cut to the maximum length. Booleans accept only 0 or 1.
 * Numbers are clamped to the declared range or the format's limits. Floats snap to their step, and
 * integers are rounded and checked against the valid values. setValue then stores the result and,
 * when it changed, tells the owning accessory.
 */
#include "hap/HapCharacteristic.h"

#include "hap/HapAccessory.h"
#include "hap/HapService.h"

#include <cmath>
#include <limits>

namespace {

std::optional<double> numberOf(const QVariant &value)
{
    // Booleans count as 0 or 1 and every numeric type as a double. Strings and other types, and
    // infinite or NaN numbers, are refused.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1.0 : 0.0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Float:
    case QMetaType::Double: {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return std::nullopt;
        return d;
    }
    default:
        return std::nullopt;
    }
}

std::pair<double, double> boundsOf(const HapCharacteristicTraits &traits)
{
    // A declared range overrides the format's own limits. Float without a range, and other
    // formats, are unbounded.
    if (traits.hasRange)
        return {traits.minValue, traits.maxValue};
    switch (traits.format) {
    case HapFormat::UInt8:
        return {0, 255};
    case HapFormat::UInt16:
        return {0, 65535};
    case HapFormat::UInt32:
        return {0, 4294967295.0};
    case HapFormat::Int:
        return {-2147483648.0, 2147483647.0};
    default:
        return {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    }
}

// The nearest multiple of `step`, written with no more decimals than the
// step has: 214 × 0.1 is 21.400000000000002 in binary, and a controller
// shows every digit it is sent.
double roundedToStep(double value, double step)
{
    // Counts the step's decimals: step 0.1 gives 1 (0.1, then 1.0 is whole), step 1 gives 0, and
    // the count stops at 9. For value 21.43 and step 0.1, the multiple is 21.400000000000002,
    // which rounds at one decimal to 21.4.
    int decimals = 0;
    for (double scaled = step; decimals < 9 && std::abs(scaled - std::round(scaled)) > 1e-9 * scaled;
         scaled *= 10)
        ++decimals;
    const double multiple = std::round(value / step) * step;
    const double scale = std::pow(10.0, decimals);
    return std::round(multiple * scale) / scale;
}

} // namespace

HapCharacteristic::HapCharacteristic(HapCharacteristicKind kind, const QVariant &initial)
    : m_traits(HapCharacteristicTraits::of(kind))
{
    // An invalid or refused initial value leaves the characteristic without a value.
    if (initial.isValid())
        if (auto v = normalised(initial))
            m_value = *v;
}

QVariant HapCharacteristic::value() const
{
    std::lock_guard lock(m_mutex);
    return m_value;
}

std::optional<QVariant> HapCharacteristic::normalised(const QVariant &value) const
{
    if (m_traits.format == HapFormat::String) {
        if (value.typeId() != QMetaType::QString)
            return std::nullopt;
        return QVariant(value.toString().left(m_traits.maxLength));
    }
    const auto number = numberOf(value);
    if (!number)
        return std::nullopt;
    if (m_traits.format == HapFormat::Bool) {
        if (*number != 0 && *number != 1)
            return std::nullopt;
        return QVariant(*number == 1);
    }
    const auto [low, high] = boundsOf(m_traits);
    double d = std::clamp(*number, low, high);
    if (m_traits.format == HapFormat::Float)
        return QVariant(m_traits.minStep > 0 ? std::clamp(roundedToStep(d, m_traits.minStep), low, high) : d);
    // llround rounds halves away from zero, so 2.5 becomes 3. The valid values are checked after
    // rounding.
    const auto i = qint64(std::llround(d));
    if (!m_traits.validValues.isEmpty() && !m_traits.validValues.contains(int(i)))
        return std::nullopt;
    return QVariant(i);
}

bool HapCharacteristic::store(const QVariant &normalisedValue)
{
    std::lock_guard lock(m_mutex);
    // An absent value always counts as changed, so the first store returns true.
    if (m_value.isValid() && m_value == normalisedValue)
        return false;
    m_value = normalisedValue;
    return true;
}

bool HapCharacteristic::setValue(const QVariant &value)
{
    const auto v = normalised(value);
    if (!v)
        return false;
    // Returns true for any accepted value. Notification happens only when the value changed and
    // the service belongs to an accessory.
    if (store(*v) && m_service && m_service->accessory())
        m_service->accessory()->valueChanged(*this, *v);
    return true;
}

QJsonValue HapCharacteristic::jsonValue() const
{
    const QVariant v = value();
    // No value yields JSON null; otherwise the value is written in the type matching the format,
    // with integers written as 64-bit.
    if (!v.isValid())
        return QJsonValue(QJsonValue::Null);
    switch (m_traits.format) {
    case HapFormat::Bool:
        return v.toBool();
    case HapFormat::String:
        return v.toString();
    case HapFormat::Float:
        return v.toDouble();
    default:
        return v.toLongLong();
    }
}
