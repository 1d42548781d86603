/*
 * Tests JsonSensorSettingsFile in a temporary directory holding a user file under Mirovane and a
 * bundled defaults file. load decodes entries into a map keyed by name, falling back to the
 * defaults when the user file is missing or unusable. save writes the listed sensors followed by
 * the unlisted entries already in the file, sets an unusable file aside as a numbered .bad copy,
 * refuses to write over a file it could not read, and emits saved. Diagnostic lines are captured
 * and compared word for word.
 */
#include "model/JsonSensorSettingsFile.h"

#include "fakes/CapturedDiagnostics.h"
#include "fakes/WithoutFileOverride.h"
#include "platform/Uuids.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Upper-case forms; the decoding table also feeds one in lower case, and save writes it back in
// upper case.
const char kUuidA[] = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
const char kUuidB[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

QUuid uuid(const char *text)
{
    return QUuid::fromString(QString::fromLatin1(text));
}

SensorReading sensor(const QString &name, const QString &alias, bool homekit, SensorSource source,
                     QUuid id = {})
{
    SensorReading r;
    // Without a given id, one is derived from the name with a fixed prefix, so it is stable across
    // runs.
    r.id = id.isNull() ? Uuids::nameBased(QStringLiteral("id of ") + name) : id;
    r.name = name;
    r.alias = alias;
    r.homekit = homekit;
    r.source = source;
    return r;
}

class JsonSensorSettingsFileTest : public ::testing::Test
{
protected:
    // An ASSERT here ends the test before any path under an invalid directory is used.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString userPath() const { return dir.filePath(QStringLiteral("Mirovane/devices.json")); }
    QString defaultsPath() const { return dir.filePath(QStringLiteral("bundle/devices.json")); }

    static void write(const QString &path, const QByteArray &bytes)
    {
        // Parent folders are created first, since neither Mirovane nor bundle exists in a fresh
        // directory.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        // An absent or unreadable file reads as empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QJsonArray userEntries() const { return QJsonDocument::fromJson(read(userPath())).array(); }

    QTemporaryDir dir;
    // Declared after dir, so userPath() and defaultsPath() are built from a directory that already
    // exists.
    JsonSensorSettingsFile sensorSettingsFile{userPath(), defaultsPath()};
};

// The bundle default in the decoding table: any result that holds "Bundled"
// came from it.
const QByteArray kDefaults = R"([{"name": "Bundled", "alias": "From bundle", "homekit": true}])";

TEST_F(JsonSensorSettingsFileTest, DecodesEachEntryAndFallsBackToTheDefaultForAnUnreadableFile)
{
    // The defaults hold no uuid, so the fallback entry gets the name-based one.
    const DeviceConfig bundled{Uuids::nameBased(QStringLiteral("Bundled")), QStringLiteral("From bundle"),
                               true};
    struct Case
    {
        const char *what;
        std::optional<QByteArray> user; // none: no user file
        DeviceConfigMap expected;
    };
    // A user file that yields no usable entries still counts and gives an empty map; only a
    // missing file, invalid JSON or a top-level non-array falls back to the defaults.
    const Case cases[] = {
        {"full entry, lower-case uuid",
         QByteArray(
             R"([{"uuid": "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "name": "A", "alias": "Den", "homekit": true, "extra": [1]}])"),
         {{"A", {uuid(kUuidA), "Den", true}}}},
        {"first of two entries with one name wins",
         QByteArray(R"([{"name": "A", "alias": "First", "uuid": "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
                        {"name": "A", "alias": "Second", "homekit": true, "uuid": "6F9619FF-8B86-D011-B42D-00C04FC964FF"}])"),
         {{"A", {uuid(kUuidA), "First", false}}}},
        {"null counts as absent",
         QByteArray(R"([{"name": "A", "alias": null, "homekit": null, "uuid": null}])"),
         {{"A", {Uuids::nameBased(QStringLiteral("A")), "", false}}}},
        {"only a name",
         QByteArray(R"([{"name": "A"}])"),
         {{"A", {Uuids::nameBased(QStringLiteral("A")), "", false}}}},
        {"a uuid that does not parse gets the name-based one",
         QByteArray(R"([{"name": "A", "uuid": "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}"}])"),
         {{"A", {Uuids::nameBased(QStringLiteral("A")), "", false}}}},
        {"empty array stops the search", QByteArray("[]"), {}},
        {"missing user file", std::nullopt, {{"Bundled", bundled}}},
        {"not JSON", QByteArray("[{\"name\": \"A\""), {{"Bundled", bundled}}},
        {"not an array", QByteArray(R"({"name": "A"})"), {{"Bundled", bundled}}},
        // One unusable entry costs only itself.
        {"element not an object",
         QByteArray(R"([{"name": "A"}, "B"])"),
         {{"A", {Uuids::nameBased(QStringLiteral("A")), "", false}}}},
        {"missing name",
         QByteArray(R"([{"name": "A"}, {"alias": "B"}])"),
         {{"A", {Uuids::nameBased(QStringLiteral("A")), "", false}}}},
        {"null name", QByteArray(R"([{"name": null}])"), {}},
        {"homekit as a string",
         QByteArray(R"([{"name": "A", "homekit": "true"}, {"name": "B", "alias": "Den", "homekit": true}])"),
         {{"B", {Uuids::nameBased(QStringLiteral("B")), "Den", true}}}},
        {"alias as a number", QByteArray(R"([{"name": "A", "alias": 5}])"), {}},
        {"uuid as a number", QByteArray(R"([{"name": "A", "uuid": 7}])"), {}},
        {"name as a number", QByteArray(R"([{"name": 3}])"), {}},
        {"a bad entry does not let a later one of its name in",
         QByteArray(R"([{"name": "A", "alias": 5}, {"name": "A", "alias": "Second"}])"),
         {{"A", {Uuids::nameBased(QStringLiteral("A")), "Second", false}}}},
    };
    for (const Case &c : cases) {
        // Each case starts without a user file and with fresh defaults, so nothing written by the
        // previous case carries over.
        QFile::remove(userPath());
        write(defaultsPath(), kDefaults);
        if (c.user)
            write(userPath(), *c.user);
        EXPECT_EQ(sensorSettingsFile.load(), c.expected) << c.what;
        // Loading twice gives the same identities: nothing random.
        EXPECT_EQ(sensorSettingsFile.load(), c.expected) << c.what;
    }

    // Without a usable default either, the map is empty.
    write(userPath(), "garbage");
    // With the user file unusable and no defaults, and likewise with both paths empty, load
    // returns an empty map.
    QFile::remove(defaultsPath());
    EXPECT_TRUE(sensorSettingsFile.load().isEmpty());
    EXPECT_TRUE(JsonSensorSettingsFile(QString(), QString()).load().isEmpty());
}

TEST_F(JsonSensorSettingsFileTest, SaveWritesListedSensorsThenKeepsUnlistedEntries)
{
    write(userPath(), R"([
        {"name": "Gone", "alias": "Old den", "homekit": true, "uuid": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "note": "kept"},
        {"name": "Thermostat", "alias": "Hall", "homekit": false},
        {"name": "GVH_1", "alias": "Stale alias", "homekit": false},
        {"name": "Also gone"}
    ])");

    // Listed sensors are written in the given order, but one with an empty alias and homekit false
    // is left out: Thermostat and Pod 2 vanish, and Thermostat's old file entry goes too because
    // it was listed.
    EXPECT_TRUE(sensorSettingsFile.save({
        sensor(QStringLiteral("GVH_1"), QString(), true, SensorSource::govee, uuid(kUuidA)),
        sensor(QStringLiteral("Thermostat"), QString(), false, SensorSource::mysa), // alias cleared: dropped
        sensor(QStringLiteral("Pod"), QStringLiteral("Bedroom"), false, SensorSource::homepod),
        sensor(QStringLiteral("Pod 2"), QString(), false, SensorSource::homepod),
    }));

    const QJsonArray entries = userEntries();
    QStringList names;
    for (const QJsonValue &entry : entries)
        names << entry.toObject().value(QStringLiteral("name")).toString();
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("GVH_1"), QStringLiteral("Pod"), QStringLiteral("Gone"),
                           QStringLiteral("Also gone")}));
    // Unlisted entries are carried over as they were, members and all.
    EXPECT_EQ(entries[2].toObject(),
              QJsonDocument::fromJson(R"({"name": "Gone", "alias": "Old den", "homekit": true,
                                          "uuid": "6f9619ff-8b86-d011-b42d-00c04fc964ff", "note": "kept"})")
                  .object());
    EXPECT_EQ(entries[3].toObject(), QJsonDocument::fromJson(R"({"name": "Also gone"})").object());

    const DeviceConfigMap loaded = sensorSettingsFile.load();
    // GVH_1 takes the listed values, so its stale alias becomes empty.
    EXPECT_EQ(loaded.value(QStringLiteral("GVH_1")), (DeviceConfig{uuid(kUuidA), QString(), true}));
    EXPECT_EQ(loaded.value(QStringLiteral("Gone")),
              (DeviceConfig{uuid(kUuidB), QStringLiteral("Old den"), true}));
    EXPECT_FALSE(loaded.contains(QStringLiteral("Thermostat")));
}

TEST_F(JsonSensorSettingsFileTest, WritesSortedKeysPrettyPrintedWithTheIdentifierInUpperCase)
{
    write(userPath(),
          R"([{"uuid": "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "name": "GVH_1", "alias": "Den"}])");
    const DeviceConfig loaded = sensorSettingsFile.load().value(QStringLiteral("GVH_1"));

    EXPECT_TRUE(sensorSettingsFile.save(
        {sensor(QStringLiteral("GVH_1"), loaded.alias, true, SensorSource::govee, loaded.uuid)}));
    // Keys come out sorted with four-space indentation and a final newline, and the uuid read in
    // lower case is written in upper case.
    EXPECT_EQ(read(userPath()),
              QByteArray("[\n"
                         "    {\n"
                         "        \"alias\": \"Den\",\n"
                         "        \"homekit\": true,\n"
                         "        \"name\": \"GVH_1\",\n"
                         "        \"uuid\": \"1B4E28BA-2FA1-11D2-883F-0016D3CCA427\"\n"
                         "    }\n"
                         "]\n"));
}

// A file that is there but cannot be read is not a missing one: it is told
// in a line and never replaced by the listed sensors alone.
TEST_F(JsonSensorSettingsFileTest, AFileThatCannotBeReadIsToldAndNeverSavedOver)
{
    const QByteArray kept = R"([{"name": "GVH_GG", "alias": "Garage", "homekit": true}])";
    struct Case
    {
        const char *what;
        const char *why;
    };
    const Case cases[] = {
        {"no permission", "Permission denied"},
        {"a folder in its place", "a folder is in its place"},
        {"over 16 MiB", "larger than 16 MiB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the previous case left, a folder or a file, at the user path.
        QDir(userPath()).removeRecursively();
        QFile::remove(userPath());
        QByteArray contents = kept;
        if (QByteArray(c.what) == "a folder in its place") {
            ASSERT_TRUE(QDir().mkpath(userPath()));
        } else {
            if (QByteArray(c.what) == "over 16 MiB")
                contents += QByteArray(16 * 1024 * 1024, ' ');
            write(userPath(), contents);
            if (QByteArray(c.what) == "no permission") {
                ASSERT_TRUE(QFile::setPermissions(userPath(), {}));
            }
        }
        CapturedDiagnostics diagnostics;
        WithoutFileOverride asAUser;
        // The unreadable file gives an empty map and its reason through unreadable(), and save
        // then refuses instead of replacing it.
        EXPECT_TRUE(sensorSettingsFile.load().isEmpty());
        EXPECT_EQ(sensorSettingsFile.unreadable(), QString::fromLatin1(c.why));
        EXPECT_FALSE(sensorSettingsFile.save(
            {sensor(QStringLiteral("GVH_1"), QStringLiteral("Den"), false, SensorSource::govee)}));
        EXPECT_EQ(diagnostics.lines(),
                  (QStringList{QStringLiteral("[Devices] Could not read %1 (%2); it is left as it is and not "
                                              "saved over until it can be read")
                                   .arg(userPath(), QString::fromLatin1(c.why)),
                               QStringLiteral("[Devices] Could not save %1: it cannot be read (%2); the "
                                              "previous file is kept")
                                   .arg(userPath(), QString::fromLatin1(c.why))}));
        if (QByteArray(c.what) != "a folder in its place") {
            // Permissions are restored so the untouched bytes can be compared and the temporary
            // directory removed.
            ASSERT_TRUE(QFile::setPermissions(userPath(), QFile::ReadOwner | QFile::WriteOwner));
            EXPECT_TRUE(read(userPath()) == contents);
        }
        EXPECT_FALSE(QFile::exists(userPath() + QStringLiteral(".bad")));
    }
}

TEST_F(JsonSensorSettingsFileTest, AnUnusableFileIsKeptAsANumberedCopyBeforeItIsReplaced)
{
    // An existing .bad file makes the next copy take the number 2.
    write(userPath() + QStringLiteral(".bad"), "an older bad file");
    const QByteArray broken = R"([{"name": "Kitchen", "alias": "Cook", "homekit": "yes"},
                                  {"name": "Hall", "alias": "Hallway", "homekit": true}])";
    write(userPath(), broken);
    CapturedDiagnostics diagnostics;

    // Loaded by every reader; the fault is told once.
    EXPECT_EQ(sensorSettingsFile.load().keys(), QStringList{QStringLiteral("Hall")});
    EXPECT_EQ(sensorSettingsFile.load().keys(), QStringList{QStringLiteral("Hall")});
    EXPECT_EQ(
        diagnostics.lines(),
        QStringList{QStringLiteral("[Devices] Skipped 1 unusable of 2 entries in %1: entry 1 (\"Kitchen\": "
                                   "\"homekit\" is not true or false)")
                        .arg(userPath())});
    diagnostics.clear();

    EXPECT_TRUE(sensorSettingsFile.save(
        {sensor(QStringLiteral("GVH_1"), QStringLiteral("Den"), false, SensorSource::govee)}));

    EXPECT_EQ(read(userPath() + QStringLiteral(".bad")), "an older bad file");
    EXPECT_EQ(read(userPath() + QStringLiteral(".bad.2")), broken);
    EXPECT_EQ(diagnostics.lines(),
              QStringList{QStringLiteral("[Devices] Kept unreadable settings file as ") + userPath()
                          + QStringLiteral(".bad.2")});
    // The listed sensors and the usable entries of the others are written.
    QStringList written = sensorSettingsFile.load().keys();
    written.sort();
    EXPECT_EQ(written, (QStringList{QStringLiteral("GVH_1"), QStringLiteral("Hall")}));

    // A good file is rewritten without another copy.
    diagnostics.clear();
    // Saving over a usable file makes no copy and writes no line.
    EXPECT_TRUE(sensorSettingsFile.save({}));
    EXPECT_TRUE(diagnostics.lines().isEmpty());
    EXPECT_FALSE(QFile::exists(userPath() + QStringLiteral(".bad.3")));

    // A file that is no JSON at all is told at load and kept at the save.
    write(userPath(), "garbage");
    // With no defaults file here, garbage loads as empty; the save sets it aside as .bad.3,
    // continuing the numbering.
    EXPECT_TRUE(sensorSettingsFile.load().isEmpty());
    EXPECT_TRUE(sensorSettingsFile.save({}));
    EXPECT_EQ(read(userPath() + QStringLiteral(".bad.3")), "garbage");
    EXPECT_EQ(diagnostics.lines(),
              (QStringList{
                  QStringLiteral("[Devices] Could not read %1 (not a JSON array); it is kept as it is until "
                                 "the next save sets it aside")
                      .arg(userPath()),
                  QStringLiteral("[Devices] Kept unreadable settings file as ") + userPath()
                      + QStringLiteral(".bad.3")}));
}

TEST_F(JsonSensorSettingsFileTest, EverySaveAnnouncesItselfForReloading)
{
    QSignalSpy spy(&sensorSettingsFile, &JsonSensorSettingsFile::saved);
    int mapSizeSeenBySubscriber = -1;
    // The subscriber loads inside the signal and already sees both sensors, so saved is emitted
    // after the file is written.
    QObject::connect(&sensorSettingsFile, &JsonSensorSettingsFile::saved,
                     [&] { mapSizeSeenBySubscriber = int(sensorSettingsFile.load().size()); });

    EXPECT_TRUE(
        sensorSettingsFile.save({sensor(QStringLiteral("GVH_1"), QString(), false, SensorSource::govee),
                                 sensor(QStringLiteral("GVH_2"), QString(), false, SensorSource::govee)}));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(mapSizeSeenBySubscriber, 2);

    JsonSensorSettingsFile nowhere{QString(), QString()};
    QSignalSpy nowhereSpy(&nowhere, &JsonSensorSettingsFile::saved);
    // A save with no path fails but still emits saved.
    EXPECT_FALSE(nowhere.save({sensor(QStringLiteral("GVH_1"), QString(), false, SensorSource::govee)}));
    EXPECT_EQ(nowhereSpy.count(), 1);
}

TEST_F(JsonSensorSettingsFileTest, ANameThatIsNotValidTextStillSaves)
{
    QString odd = QStringLiteral("GVH_");
    // A lone surrogate cannot be encoded as valid text, yet the save succeeds and the other entry
    // loads back intact.
    odd.append(QChar(0xD800)); // half of a surrogate pair
    EXPECT_TRUE(sensorSettingsFile.save(
        {sensor(odd, QString(), false, SensorSource::govee),
         sensor(QStringLiteral("GVH_2"), QStringLiteral("Den"), true, SensorSource::govee)}));
    EXPECT_EQ(sensorSettingsFile.load().value(QStringLiteral("GVH_2")).alias, QStringLiteral("Den"));
}

} // namespace
