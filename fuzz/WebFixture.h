#pragma once

// A web server (never listening) over a small history, a hub and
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

// The small history every request reads. Made once: requests never write it.
struct WebHistory
{
    QTemporaryDir dir;
    SensorDatabase database{dir.filePath(QStringLiteral("history.sqlite"))};

    WebHistory()
    {
        QList<GoveeHistoryRecord> records;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 50; ++i)
            records.append({now.addSecs(-600 * i), 70.0 + i % 7, 40.0 + i % 11});
        database.importHistory(QStringLiteral("Kitchen"), records);
        database.importHistory(QStringLiteral("Bedroom \"2\""), records.mid(10));
    }

    // Reachable from a global for the program's whole life, so the leak
    // checker never counts it.
    static WebHistory &instance()
    {
        static WebHistory *history = new WebHistory;
        return *history;
    }
};

// A server made anew for every input over that history: what a request can
// change (preferences, the routes' kept answers, tasks left for the main
// thread) never reaches the next input, so a saved input does alone what it
// did in the run.
struct WebFixture
{
    ManualScheduler scheduler;
    NoHistory history;
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store{history, settingsFile, {}, preferences, scheduler};
    WebServer server{WebHistory::instance().database, store, options(), preferences};

    static WebServer::Options options()
    {
        WebServer::Options o;
        o.port = 0;
        o.mainThreadWait = std::chrono::milliseconds(1);
        return o;
    }
};

} // namespace Fuzz
