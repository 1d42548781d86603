// The floor-plan upload on a documents folder that has run out of room.
#include "web_test_support.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/ScratchFileSystem.h"
#include "platform/Paths.h"

#include <QDir>

namespace {

class FloorPlanFaults : public WebServerFixture
{};

TEST_F(FloorPlanFaults, AFailedSaveAnswers500AndKeepsTheOldImageAndType)
{
    // The documents folder must exist before the scratch file system is placed at it.
    ASSERT_TRUE(QDir().mkpath(Paths::documentsDir()));
    // The scratch file system is placed at the documents folder itself, so the floor-plan image is
    // written into it.
    ScratchFileSystem documents(64, Paths::documentsDir());
    ASSERT_TRUE(documents.ok()) << documents.error().toStdString();
    startServer();

    const QByteArray old = "\x89PNG old floor plan";
    const QByteArray saved = expectedResponse("200 OK", "application/json", R"({"ok":true})");
    ASSERT_EQ(exchange(port(), postRequest("/api/floorplan", old, "image/png")), saved);

    // Filling the documents folder makes the image write fail, while the settings stay writable.
    documents.fill();
    CapturedDiagnostics diagnostics;
    const QByteArray replacement(3000, 'j');
    // Unlike a failed settings write, this answers text/plain with a message of its own.
    EXPECT_EQ(exchange(port(), postRequest("/api/floorplan", replacement, "image/jpeg")),
              expectedResponse("500 Internal Server Error", "text/plain", "Failed to save floor plan"));
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/png", old));
    // The line carries the system's error text. If the check fails, all captured lines are
    // printed.
    EXPECT_TRUE(diagnostics.contains("[Web] Failed to save floor plan: No space left on device"))
        << diagnostics.lines().join('\n').toStdString();

    // Once room is back, the same upload succeeds, and both the image and its type change to the
    // JPEG.
    documents.release();
    ASSERT_EQ(exchange(port(), postRequest("/api/floorplan", replacement, "image/jpeg")), saved);
    EXPECT_EQ(get("/api/floorplan"), expectedResponse("200 OK", "image/jpeg", replacement));
}

} // namespace
