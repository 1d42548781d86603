#pragma once

#include "core/SensorBridge.h"
#include "platform/Uuids.h"

#include <QStringList>

// A HomeKit bridge stand-in that records every call as "add <id>",
// "update <id> <tempF>", "remove <id>", "unreachable <id>".
class RecordingSensorBridge final : public SensorBridge
{
public:
    void addSensor(const SensorReading &s) override { calls << QStringLiteral("add ") + Uuids::text(s.id); }
    void updateSensor(const SensorReading &s) override
    {
        calls << QStringLiteral("update %1 %2").arg(Uuids::text(s.id)).arg(s.tempF);
    }
    void removeSensor(const QUuid &id) override { calls << QStringLiteral("remove ") + Uuids::text(id); }
    void markUnreachable(const QUuid &id) override { calls << QStringLiteral("unreachable ") + Uuids::text(id); }

    QStringList calls;
};
