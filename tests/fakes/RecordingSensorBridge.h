/*
 * Appends one text line per bridge call to calls, in call order, so a test can compare the whole
 * sequence as strings. Ids are written through Uuids::text.
 */
#pragma once

#include "hub/SensorBridge.h"
#include "integrations/roku/RokuDeviceInfo.h"
#include "platform/Uuids.h"

#include <QStringList>

// A HomeKit bridge stand-in that records every call as "add <id>",
// "update <id> <tempF>", "remove <id>", "unreachable <id>", "addTV <serial>",
// "updateTV <serial> <on|off>", "ledOn".
class RecordingSensorBridge final : public SensorBridge
{
public:
    void addSensor(const SensorReading &s) override { calls << QStringLiteral("add ") + Uuids::text(s.id); }
    void updateSensor(const SensorReading &s) override
    {
        // tempF is formatted by QString::arg, so the text follows its default number format.
        calls << QStringLiteral("update %1 %2").arg(Uuids::text(s.id)).arg(s.tempF);
    }
    void removeSensor(const QUuid &id) override { calls << QStringLiteral("remove ") + Uuids::text(id); }
    void markUnreachable(const QUuid &id) override
    {
        calls << QStringLiteral("unreachable ") + Uuids::text(id);
    }
    void addTV(const RokuDeviceInfo &info, std::shared_ptr<RokuController> controller) override
    {
        calls << QStringLiteral("addTV ") + info.serial;
        // Controllers are kept in the same order as the addTV lines, so a test can reach the
        // controller handed over with each TV.
        tvControllers << controller;
    }
    void updateTV(const QString &serial, bool powerOn) override
    {
        // Power is written as on or off rather than as a bool.
        calls << QStringLiteral("updateTV %1 %2")
                     .arg(serial, powerOn ? QStringLiteral("on") : QStringLiteral("off"));
    }
    void notifyLEDPowerOn() override { calls << QStringLiteral("ledOn"); }

    QList<std::shared_ptr<RokuController>> tvControllers;

    QStringList calls;
};
