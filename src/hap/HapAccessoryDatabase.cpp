/*
 * Serialises a device's accessories into the compact JSON accessory database. Each accessory gives
 * its aid and services. Each service gives its iid, type, primary flag, hidden as false, its
 * characteristics, and any linked service identifiers. Each characteristic gives its iid, type,
 * permission codes, format metadata, and its current value when it can be read.
 */
#include "hap/HapAccessoryDatabase.h"

#include "hap/HapDevice.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace HapAccessoryDatabase {

QJsonArray permissions(const HapCharacteristic &characteristic)
{
    QJsonArray perms;
    const unsigned p = characteristic.traits().permissions;
    // Codes appear in the fixed order pr, pw, ev, one for each permission bit set.
    if (p & HapPermission::PairedRead)
        perms.append(QStringLiteral("pr"));
    if (p & HapPermission::PairedWrite)
        perms.append(QStringLiteral("pw"));
    if (p & HapPermission::Events)
        perms.append(QStringLiteral("ev"));
    return perms;
}

void addMetadata(QJsonObject &object, const HapCharacteristic &characteristic)
{
    const HapCharacteristicTraits &traits = characteristic.traits();
    object.insert("format", hapFormatName(traits.format));
    if (traits.unit)
        object.insert("unit", QString::fromLatin1(traits.unit));
    // minValue, maxValue and minStep are written together, only when the traits declare a range.
    if (traits.hasRange) {
        object.insert("minValue", traits.minValue);
        object.insert("maxValue", traits.maxValue);
        object.insert("minStep", traits.minStep);
    }
    // A string length of 64 is left out; only other lengths are written as maxLen.
    if (traits.format == HapFormat::String && traits.maxLength != 64)
        object.insert("maxLen", traits.maxLength);
    if (!traits.validValues.isEmpty()) {
        QJsonArray valid;
        for (int v : traits.validValues)
            valid.append(v);
        object.insert("valid-values", valid);
    }
}

QJsonObject accessoryJson(const HapAccessory &accessory)
{
    QJsonArray services;
    for (const auto &s : accessory.services()) {
        QJsonArray characteristics;
        for (const auto &c : s->characteristics()) {
            QJsonObject o{{"iid", c->iid()},
                          {"type", QString::fromLatin1(c->traits().type)},
                          {"perms", permissions(*c)}};
            addMetadata(o, *c);
            // The value appears only for readable characteristics; jsonValue gives null when the
            // characteristic has no value.
            if (c->traits().permissions & HapPermission::PairedRead)
                o.insert("value", c->jsonValue());
            characteristics.append(o);
        }
        QJsonObject service{{"iid", s->iid()},
                            {"type", s->type()},
                            {"primary", s->isPrimary()},
                            {"hidden", false},
                            {"characteristics", characteristics}};
        if (!s->linkedServices().isEmpty()) {
            QJsonArray linked;
            // Linked services are written as their instance identifiers.
            for (const HapService *l : s->linkedServices())
                linked.append(l->iid());
            service.insert("linked", linked);
        }
        services.append(service);
    }
    // The aid is 0 for an accessory the device has not numbered yet.
    return QJsonObject{{"aid", accessory.aid()}, {"services", services}};
}

QByteArray json(const HapDevice &device)
{
    QJsonArray accessories;
    for (const auto &a : device.accessories())
        accessories.append(accessoryJson(*a));
    return QJsonDocument(QJsonObject{{"accessories", accessories}}).toJson(QJsonDocument::Compact);
}

} // namespace HapAccessoryDatabase
