// The dashboard's settings writes on a configuration folder that has run
// out of room.
#include "web_test_support.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/Paths.h"
#include "platform/SettingsPreferences.h"

#include <QDir>

namespace {

// Adds nothing to WebServerFixture: each test here builds its own server over a settings file that
// sits inside a scratch folder, so the test can make that folder run out of room.
class DashboardSettingsFaults : public WebServerFixture
{};

TEST_F(DashboardSettingsFaults, AWriteThatDoesNotReachTheFileAnswers500AndChangesNothing)
{
    // After fill(), writes to this folder fail with "No space left on device"; after release(),
    // they succeed again. If the folder could not be set up, the test stops and prints the reason.
    ScratchFileSystem config;
    ASSERT_TRUE(config.ok()) << config.error().toStdString();
    // The settings file sits inside the scratch folder, so filling that folder makes every
    // settings write fail.
    SettingsPreferences settings(config.filePath(QStringLiteral("Mirovane/Kestrune.ini")));
    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    // The server gets this settings object, so the settings writes under test land in the scratch
    // folder.
    server = std::make_unique<WebServer>(database, store, options, settings);
    ASSERT_TRUE(server->start());

    // Both settings are saved while there is room, so a failed write later has earlier values it
    // must leave in place.
    const QByteArray title = R"({"title":"Home"})";
    const QByteArray pins = R"({"Den":{"x":0.5,"y":0.5}})";
    ASSERT_EQ(exchange(port(), postRequest("/api/title", title, "application/json")),
              expectedResponse("200 OK", "application/json", title));
    ASSERT_EQ(exchange(port(), postRequest("/api/floorplan/positions", pins, "application/json")),
              expectedResponse("200 OK", "application/json", R"({"ok":true})"));

    // From here on, every write into the scratch folder runs out of space.
    config.fill();
    // Set up just before the failing writes, whose diagnostic line is checked below.
    CapturedDiagnostics diagnostics;
    // The title and the positions endpoints both answer with this same JSON error when the setting
    // cannot be stored.
    const QByteArray notSaved = expectedResponse("500 Internal Server Error", "application/json",
                                                 R"({"error":"The setting could not be saved"})");
    EXPECT_EQ(exchange(port(), postRequest("/api/title", R"({"title":"Kitchen"})", "application/json")),
              notSaved);
    EXPECT_EQ(exchange(port(),
                       postRequest("/api/floorplan/positions", R"({"Den":{"x":0.25,"y":0.75}})",
                                   "application/json")),
              notSaved);
    // The line names the settings file and the system's error text. If the check fails, every
    // captured line is printed.
    EXPECT_TRUE(diagnostics.contains(
        QStringLiteral("[Settings] Could not save %1: No space left on device; the setting "
                       "keeps its earlier value")
            .arg(settings.fileName())))
        << diagnostics.lines().join('\n').toStdString();
    // What the server reads back is what the file holds, now and after a restart.
    EXPECT_EQ(bodyOf(get("/api/title")), title);
    // The positions come back exactly as first posted, not as the 0.25/0.75 pair the failed write
    // sent.
    EXPECT_EQ(bodyOf(get("/api/floorplan/positions")), pins);
    // A fresh SettingsPreferences over the same file acts as a restart: it sees only what reached
    // the file.
    SettingsPreferences restarted(settings.fileName());
    EXPECT_EQ(restarted.stringValue(QStringLiteral("dashboardTitle")), QStringLiteral("Home"));
    // The positions are stored as the raw JSON text of the request body.
    EXPECT_EQ(restarted.stringValue(QStringLiteral("sensorPositions")), QString::fromUtf8(pins));

    // With room again, the next write succeeds, so the failure left nothing stuck.
    config.release();
    const QByteArray attic = R"({"title":"Attic"})";
    EXPECT_EQ(exchange(port(), postRequest("/api/title", attic, "application/json")),
              expectedResponse("200 OK", "application/json", attic));
    // The value is read through a new instance again, so the check is against what the file holds.
    EXPECT_EQ(SettingsPreferences(settings.fileName()).stringValue(QStringLiteral("dashboardTitle")),
              QStringLiteral("Attic"));
}

} // namespace

// The settings folder is full while the documents folder has room: the
// upload is refused, and the old image is served under its own type.
TEST_F(DashboardSettingsFaults, AFloorPlanWhoseTypeCannotBeStoredLeavesTheOldImageAndType)
{
    ScratchFileSystem config;
    ASSERT_TRUE(config.ok()) << config.error().toStdString();
    SettingsPreferences settings(config.filePath(QStringLiteral("Mirovane/Kestrune.ini")));
    WebServer::Options options;
    options.address = QHostAddress::LocalHost;
    server = std::make_unique<WebServer>(database, store, options, settings);
    ASSERT_TRUE(server->start());
    // The first image is stored while there is room, under the type image/png.
    const QByteArray old = "\x89PNG old floor plan";
    ASSERT_EQ(exchange(port(), postRequest("/api/floorplan", old, "image/png")),
              expectedResponse("200 OK", "application/json", R"({"ok":true})"));

    // Only the settings folder is filled. The documents folder still has room, so only storing the
    // new type can fail.
    config.fill();
    // The 3000-byte JPEG upload fails with the settings error body, not with a floor-plan error.
    EXPECT_EQ(exchange(port(), postRequest("/api/floorplan", QByteArray(3000, 'j'), "image/jpeg")),
              expectedResponse("500 Internal Server Error", "application/json",
                               R"({"error":"The setting could not be saved"})"));
    // The image and its type both stay the old ones, so the type served always matches the bytes.
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/png", old));
    // Nothing of the upload is left beside the image.
    EXPECT_EQ(QDir(Paths::documentsDir()).entryList(QDir::Files),
              QStringList{QStringLiteral("floorplan_image")});
}
