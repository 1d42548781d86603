#pragma once

#include "hap/HapCharacteristicTraits.h"

#include <QJsonValue>
#include <QVariant>

#include <memory>
#include <mutex>
#include <optional>

class HapService;

// One characteristic: a typed, optional value kept within the range its kind
// allows. Values are read and set from any thread.
class HapCharacteristic
{
public:
    // `initial` is converted like a set value; an invalid QVariant leaves the
    // characteristic without a value.
    explicit HapCharacteristic(HapCharacteristicKind kind, const QVariant &initial = {});
    HapCharacteristic(const HapCharacteristic &) = delete;
    HapCharacteristic &operator=(const HapCharacteristic &) = delete;

    HapCharacteristicKind kind() const { return m_traits.kind; }
    const HapCharacteristicTraits &traits() const { return m_traits; }
    int iid() const { return m_iid; }
    HapService *service() const { return m_service; }

    // The current value: bool, qint64, double or QString; invalid when absent.
    QVariant value() const;

    // Sets a value from the program: converted to the characteristic's type
    // and clipped into its range; an equal value changes nothing; a changed
    // value is sent to the controllers that subscribed. Returns false when
    // the value was refused (wrong type, not finite, not a valid value).
    [[nodiscard]] bool setValue(const QVariant &value);

    // The value converted to this characteristic's type, clipped and (a
    // number) rounded to the characteristic's step, or nothing when it cannot
    // be (a value of another type, a non-finite number, a value outside the
    // valid values).
    std::optional<QVariant> normalised(const QVariant &value) const;
    // Stores a normalised value; true when it differed from the stored one.
    [[nodiscard]] bool store(const QVariant &normalisedValue);

    QJsonValue jsonValue() const;

private:
    friend class HapService;
    friend class HapAccessory;

    const HapCharacteristicTraits &m_traits;
    int m_iid = 0;
    HapService *m_service = nullptr;
    mutable std::mutex m_mutex;
    QVariant m_value;
};
