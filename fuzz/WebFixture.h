#pragma once

// One web server (never listening) over a small history, a hub and
// preferences in memory, for the harnesses that hand it framed requests.

#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "hub/SensorStore.h"
#include "model/SensorDatabase.h"
#include "publishing/WebServer.h"
#include "publishing/WebServerResponse.h"

#include <QTemporaryDir>

namespace Fuzz {

struct WebFixture
{
    QTemporaryDir dir;
    ManualScheduler scheduler;
    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    SensorDatabase database{dir.filePath(QStringLiteral("history.sqlite"))};
    WebServer server{database, store, options(), preferences};

    WebFixture()
    {
        QList<GoveeHistoryRecord> records;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 50; ++i)
            records.append({now.addSecs(-600 * i), 70.0 + i % 7, 40.0 + i % 11});
        database.importHistory(QStringLiteral("Kitchen"), records);
        database.importHistory(QStringLiteral("Bedroom \"2\""), records.mid(10));
    }

    static WebServer::Options options()
    {
        WebServer::Options o;
        o.port = 0;
        o.mainThreadWait = std::chrono::milliseconds(1);
        return o;
    }

    // Reachable from a global for the program's whole life, so the leak
    // checker never counts it.
    static WebFixture &instance()
    {
        static WebFixture *fixture = new WebFixture;
        return *fixture;
    }
};

} // namespace Fuzz
