/*
 * Tests the accessory model. It covers how a characteristic normalises an incoming value by its
 * kind, converting, clipping, rounding to a step or refusing it. It checks how the lightbulb,
 * thermometer and television factories lay out services and characteristics and assign instance
 * ids. It also covers how value changes are announced once an accessory is given an aid and
 * attached to an event hub, how reachability reaches a bridging-state service, and that the write
 * handler is held weakly.
 */
#include "hap/HapAccessory.h"
#include "hap/HapValueEvents.h"
#include "hap/HapWriteHandler.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using K = HapCharacteristicKind;

HapInformation info(const QString &name, const QString &serial)
{
    return {name, serial, "unknown", "unknown", "1"};
}

struct NormaliseCase
{
    K kind;
    QVariant in;
    // A default QVariant in expected marks a case where normalised must refuse the input.
    QVariant expected; // invalid: refused
};

class Normalise : public ::testing::TestWithParam<NormaliseCase>
{};

TEST_P(Normalise, ConvertsClipsOrRefuses)
{
    const auto &c = GetParam();
    HapCharacteristic characteristic(c.kind);
    const auto out = characteristic.normalised(c.in);
    if (!c.expected.isValid()) {
        EXPECT_FALSE(out.has_value()) << c.in.toString().toStdString();
        return;
    }
    ASSERT_TRUE(out.has_value()) << c.in.toString().toStdString();
    // The type id is checked apart from equality, since a bare equality check could treat 100 and
    // 100.0 as the same value.
    EXPECT_EQ(out->typeId(), c.expected.typeId());
    EXPECT_EQ(*out, c.expected);
}

// NaN and infinity are refused by normalised and by setValue alike.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, Normalise,
    ::testing::Values(
        NormaliseCase{K::On, true, true}, NormaliseCase{K::On, 1, true}, NormaliseCase{K::On, 0.0, false},
        NormaliseCase{K::On, 2, {}}, NormaliseCase{K::On, QStringLiteral("true"), {}},
        NormaliseCase{K::Brightness, 150, qint64(100)}, NormaliseCase{K::Brightness, -3, qint64(0)},
        NormaliseCase{K::Brightness, 41.6, qint64(42)}, NormaliseCase{K::Brightness, true, qint64(1)},
        NormaliseCase{K::Brightness, QStringLiteral("50"), {}}, NormaliseCase{K::Hue, 400.0, 360.0},
        NormaliseCase{K::Hue, 12.5, 13.0}, NormaliseCase{K::Saturation, -1, 0.0},
        NormaliseCase{K::CurrentTemperature, -10.5, -10.5},
        // Floats go out rounded to their step, with no binary noise:
        // (70.52 °F - 32) × 5 / 9 is 21.399999999999995.
        NormaliseCase{K::CurrentTemperature, (70.52 - 32) * 5 / 9, 21.4},
        NormaliseCase{K::CurrentTemperature, -10.04, -10.0},
        NormaliseCase{K::CurrentTemperature, 99.99, 100.0},
        NormaliseCase{K::CurrentRelativeHumidity, 61.5, 62.0},
        NormaliseCase{K::CurrentTemperature, -300.0, -270.0},
        NormaliseCase{K::CurrentTemperature, 130.0, 100.0}, NormaliseCase{K::CurrentTemperature, nan, {}},
        NormaliseCase{K::CurrentTemperature, inf, {}},
        NormaliseCase{K::CurrentRelativeHumidity, 101.0, 100.0},
        NormaliseCase{K::BatteryLevel, 150, qint64(100)}, NormaliseCase{K::StatusLowBattery, 1, qint64(1)},
        NormaliseCase{K::RemoteKey, 15, qint64(15)}, NormaliseCase{K::RemoteKey, 12, {}},
        NormaliseCase{K::VolumeSelector, 1, qint64(1)}, NormaliseCase{K::Active, 7, qint64(1)},
        NormaliseCase{K::ActiveIdentifier, -1, qint64(0)},
        NormaliseCase{K::ConfiguredName, QStringLiteral("TV"), QStringLiteral("TV")},
        NormaliseCase{K::ConfiguredName, QString(70, u'x'), QString(64, u'x')},
        NormaliseCase{K::ConfiguredName, 5, {}}, NormaliseCase{K::Mute, QVariant(), {}}));

// A refused value returns false and leaves 21.5 in place; a whole number is stored as a double.
TEST(Characteristic, SetValueRefusesNonFiniteAndKeepsTheOldValue)
{
    HapCharacteristic t(K::CurrentTemperature, 21.5);
    EXPECT_FALSE(t.setValue(nan));
    EXPECT_FALSE(t.setValue(-inf));
    EXPECT_EQ(t.value(), QVariant(21.5));
    EXPECT_TRUE(t.setValue(-4));
    EXPECT_EQ(t.value(), QVariant(-4.0));
}

TEST(Accessory, LightbulbCarriesOnBrightnessHueAndSaturation)
{
    // With hue and saturation, those two follow On and Brightness in that order.
    auto bulb =
        HapAccessory::lightbulb(info("LED Strip", "LED-001"), {}, HapLightbulbColour::HueSaturation, true);
    auto service = bulb->service(HapServiceKind::Lightbulb);
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->isPrimary());
    QList<K> kinds;
    for (const auto &c : service->characteristics())
        kinds << c->kind();
    EXPECT_EQ(kinds, (QList<K>{K::On, K::Brightness, K::Hue, K::Saturation}));
    EXPECT_EQ(bulb->category(), 5);
    auto plain = HapAccessory::lightbulb(info("Lamp", "L-2"), {}, HapLightbulbColour::None, false);
    // The plain lamp has a single characteristic in its Lightbulb service.
    EXPECT_EQ(plain->service(HapServiceKind::Lightbulb)->characteristics().size(), 1);
}

TEST(Accessory, ThermometerWithHumidityAndBattery)
{
    auto humidity = HapService::humiditySensor();
    auto battery = HapService::battery();
    // AccessoryInformation comes first and the temperature sensor second, followed by the two
    // services passed in, making four in all.
    auto t = HapAccessory::thermometer(info("Sensor", "A1B2C3D4"), {humidity, battery});
    ASSERT_EQ(t->services().size(), 4);
    EXPECT_EQ(t->services()[0]->kind(), HapServiceKind::AccessoryInformation);
    EXPECT_EQ(t->services()[1]->kind(), HapServiceKind::TemperatureSensor);
    EXPECT_TRUE(t->services()[1]->characteristic(K::CurrentTemperature));
    EXPECT_TRUE(humidity->characteristic(K::CurrentRelativeHumidity));
    for (K k : {K::BatteryLevel, K::ChargingState, K::StatusLowBattery})
        EXPECT_TRUE(battery->characteristic(k));
    // Services passed in are given a back-pointer to the accessory that owns them.
    EXPECT_EQ(humidity->accessory(), t.get());
    EXPECT_TRUE(t->isReachable());
}

TEST(Accessory, TelevisionWithSpeakerAndNumberedInputs)
{
    // Inputs are numbered 0, 1, 2 in the order given, regardless of the second value of each pair.
    auto tv = HapAccessory::television(info("Living Room", "YH00AB"),
                                       {{"Home Screen", 1}, {"HDMI 1", 3}, {"HDMI 2", 3}}, {});
    auto television = tv->service(HapServiceKind::Television);
    ASSERT_TRUE(television);
    EXPECT_TRUE(television->isPrimary());
    EXPECT_EQ(television->characteristic(K::ConfiguredName)->value(), QVariant("Living Room"));
    EXPECT_EQ(television->characteristic(K::ActiveIdentifier)->value(), QVariant(qint64(0)));
    for (K k : {K::Active, K::RemoteKey, K::SleepDiscoveryMode})
        EXPECT_TRUE(television->characteristic(k));
    auto speaker = tv->service(HapServiceKind::TelevisionSpeaker);
    ASSERT_TRUE(speaker);
    // The speaker is named after the television with " Speaker" appended.
    EXPECT_EQ(speaker->characteristic(K::Name)->value(), QVariant("Living Room Speaker"));
    EXPECT_TRUE(speaker->characteristic(K::Mute));
    EXPECT_TRUE(speaker->characteristic(K::VolumeSelector));

    QList<qint64> identifiers;
    QStringList names;
    for (const auto &s : tv->services())
        if (s->kind() == HapServiceKind::InputSource) {
            identifiers << s->characteristic(K::Identifier)->value().toLongLong();
            names << s->characteristic(K::ConfiguredName)->value().toString();
            // Each input source is linked from the television service.
            EXPECT_TRUE(television->linkedServices().contains(s.get()));
        }
    EXPECT_EQ(identifiers, (QList<qint64>{0, 1, 2}));
    EXPECT_EQ(names, (QStringList{"Home Screen", "HDMI 1", "HDMI 2"}));
    EXPECT_EQ(tv->inputCount(), 3);
    EXPECT_EQ(tv->category(), 31);
}

// Two accessories of the same shape get the same iid at every position. Ids are unique across both
// services and characteristics, start at 1, and look up the right characteristic.
TEST(Accessory, InstanceIdentifiersAreUniqueAndTheSameForTheSameShape)
{
    auto make = [] {
        return HapAccessory::television(info("TV", "S1"), {{"Home Screen", 1}, {"HDMI 1", 3}}, {});
    };
    auto a = make(), b = make();
    QSet<int> seen;
    for (int i = 0; i < a->services().size(); ++i) {
        const auto &sa = a->services()[i];
        const auto &sb = b->services()[i];
        EXPECT_EQ(sa->iid(), sb->iid());
        EXPECT_FALSE(seen.contains(sa->iid()));
        seen.insert(sa->iid());
        for (int j = 0; j < sa->characteristics().size(); ++j) {
            EXPECT_EQ(sa->characteristics()[j]->iid(), sb->characteristics()[j]->iid());
            EXPECT_FALSE(seen.contains(sa->characteristics()[j]->iid()));
            seen.insert(sa->characteristics()[j]->iid());
            EXPECT_EQ(a->characteristic(sa->characteristics()[j]->iid()).first, sa->characteristics()[j]);
        }
    }
    EXPECT_EQ(a->services().first()->iid(), 1);
}

TEST(Accessory, ProgramValuesAreAnnouncedOnlyWhenTheyChange)
{
    auto events = std::make_shared<HapValueEvents>();
    QList<std::tuple<int, int, QVariant>> seen;
    events->subscribe([&](int aid, int iid, const QVariant &v) { seen.append({aid, iid, v}); });
    auto bulb =
        HapAccessory::lightbulb(info("LED Strip", "LED-001"), {}, HapLightbulbColour::HueSaturation, true);
    auto on = bulb->service(HapServiceKind::Lightbulb)->characteristic(K::On);
    // The accessory is not yet attached, so this stores the value but announces nothing; it also
    // makes the next write of true a non-change.
    EXPECT_TRUE(on->setValue(true)); // not attached to a device yet: stored only
    EXPECT_TRUE(seen.isEmpty());
    bulb->setAid(2);
    bulb->attach(events);
    // True again is no change, so nothing is announced.
    EXPECT_TRUE(on->setValue(true));
    EXPECT_TRUE(seen.isEmpty());
    EXPECT_TRUE(on->setValue(false));
    ASSERT_EQ(seen.size(), 1);
    // The event carries the aid set before attaching, the characteristic's iid and the new value.
    EXPECT_EQ(seen[0], std::make_tuple(2, on->iid(), QVariant(false)));
    // Detaching stops announcements, though values are still stored.
    bulb->attach(nullptr);
    EXPECT_TRUE(on->setValue(true));
    EXPECT_EQ(seen.size(), 1);
}

TEST(Accessory, ReachableFlagReachesOnlyABridgingStateService)
{
    auto t = HapAccessory::thermometer(info("S", "1"), {HapService::humiditySensor()});
    // Without a bridging-state service, the flag only changes isReachable.
    t->setReachable(false);
    EXPECT_FALSE(t->isReachable());
    auto bridging = HapService::bridgingState();
    auto withState = HapAccessory::thermometer(info("S", "2"), {bridging});
    withState->setReachable(false);
    // With one, its Reachable characteristic follows the flag.
    EXPECT_EQ(bridging->characteristic(K::Reachable)->value(), QVariant(false));
    withState->setReachable(true);
    EXPECT_EQ(bridging->characteristic(K::Reachable)->value(), QVariant(true));
}

// A handler that does nothing, used only to watch its lifetime.
struct Handler : HapWriteHandler
{
    void characteristicWritten(const std::shared_ptr<HapCharacteristic> &,
                               const std::shared_ptr<HapService> &, const std::shared_ptr<HapAccessory> &,
                               const QVariant &) override
    {
    }
};

TEST(Accessory, WriteHandlerIsHeldWeakly)
{
    auto bulb = HapAccessory::lightbulb(info("L", "1"), {}, HapLightbulbColour::None, true);
    auto handler = std::make_shared<Handler>();
    bulb->setWriteHandler(handler);
    EXPECT_EQ(bulb->writeHandler(), handler);
    handler.reset();
    // Once the only shared pointer is reset, the accessory returns null, so it never kept the
    // handler alive.
    EXPECT_EQ(bulb->writeHandler(), nullptr);
}

} // namespace
