/*
 * Tests the history command bytes and drives a history downloader through a fake Bluetooth
 * central, a manual scheduler and a real SQLite file. The test plays the radio: it fires
 * connection, discovery and value events on the fake central's event sink. scheduler.runPending
 * then runs whatever the downloader queued for the main thread, and central->runQueue carries out
 * the Bluetooth calls it made, such as connect, write and cancel. Stored rows are read back with
 * the sqlite3 command-line tool, so the checks see exactly what was committed to the file.
 */
#include "fakes/CapturedDiagnostics.h"
#include "fakes/FakeBluetoothCentral.h"
#include "fakes/ManualScheduler.h"
#include "integrations/govee/GoveeHistoryDownloader.h"
#include "model/BLECentralDelegate.h"
#include "model/SensorDatabase.h"

#include <sqlite3.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using Central = FakeBluetoothCentral;

namespace {

// Qt's fromHex skips characters that are not hex digits, so only well-formed literals belong here.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The command is 0x33 0x01, the minutes as a big-endian 16-bit value, then 00 01 and 13 zero
// bytes. The last byte is the XOR of the first 19.
TEST(GoveeHistoryCommand, BytesAndChecksum)
{
    const QByteArray zeros13(13, '\0');
    struct Case
    {
        qint64 minutes;
        QByteArray expected;
    };
    // Minutes are clamped to 0..65535, so 100000 writes FFFF and -60 writes 0000. For 28800 =
    // 0x7080 the checksum is 33^01^70^80^00^01 = C3.
    const QList<Case> cases = {
        {28800,
         hex("33017080"
             "0001")
             + zeros13 + hex("C3")},
        {100000,
         hex("3301FFFF"
             "0001")
             + zeros13 + hex("33")},
        {65535,
         hex("3301FFFF"
             "0001")
             + zeros13 + hex("33")},
        {-60,
         hex("33010000"
             "0001")
             + zeros13 + hex("33")},
        {0,
         hex("33010000"
             "0001")
             + zeros13 + hex("33")},
        {1,
         hex("33010001"
             "0001")
             + zeros13 + hex("32")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GoveeHistoryDownloader::historyCommand(c.minutes).toHex(), c.expected.toHex()) << c.minutes;
}

// A downloader over a delegate whose radio the test plays: the test thread
// acts as the Bluetooth queue, the manual scheduler as the main thread.
struct DownloadFixture : ::testing::Test
{
    ManualScheduler scheduler;
    // The delegate takes ownership through the unique_ptr below. This raw pointer stays valid for
    // the fixture's lifetime because the delegate is declared after it and destroyed before it.
    Central *central = new Central;
    BLECentralDelegate delegate{std::unique_ptr<BluetoothCentral>(central)};
    GoveeHistoryDownloader downloader{scheduler};
    Central::Peripheral sensor = Central::makePeripheral(QStringLiteral("GVH5075_A1"));
    Central::Characteristic c2012 = Central::makeCharacteristic(
        BLECentralDelegate::kGoveeChar2012, BluetoothCharacteristic::Write | BluetoothCharacteristic::Notify);
    Central::Characteristic c2013 =
        Central::makeCharacteristic(BLECentralDelegate::kGoveeChar2013, BluetoothCharacteristic::Notify);
    QTemporaryDir dir;
    // Created in SetUp because the temporary directory's path is only usable once the fixture
    // members exist.
    std::shared_ptr<SensorDatabase> database;
    QDateTime started;
    CapturedDiagnostics diagnostics;

    void SetUp() override
    {
        delegate.startWithQueue();
        database = std::make_shared<SensorDatabase>(dir.filePath(QStringLiteral("history.sqlite")));
        // All expected timestamps are measured from this moment on the manual clock.
        started = scheduler.now();
    }

    // The event sink the delegate registered with the fake central. Calling it plays the radio
    // side.
    BluetoothCentralEvents &radio() { return *central->events(); }
    void start() { downloader.start(sensor, &delegate, QStringLiteral("Kitchen"), database); }

    // Connects the link, subscribes, sends the handshake and answers it.
    void connectLink()
    {
        // Runs the queued connect, so the connect call exists before the connected event arrives.
        central->runQueue();
        radio().connected(sensor);
        auto service = Central::makeService(BLECentralDelegate::kGoveeServiceUUID, {c2012, c2013});
        radio().characteristicsDiscovered(sensor, service, std::nullopt);
        for (const auto &c : {c2012, c2013}) {
            c->setNotifying(true);
            radio().notificationStateChanged(sensor, c, std::nullopt);
        }
        // The 500 ms pause comes before the handshake answer AA 01 05 on the control
        // characteristic.
        central->advance(500ms);
        radio().valueUpdated(sensor, c2012, hex("AA0105"), std::nullopt);
        // The handshake answer is handled on the main thread. Running the Bluetooth queue
        // afterwards issues the history-request write it triggers.
        scheduler.runPending();
        central->runQueue();
    }
    // Data frames come in on the notify-only characteristic and only need the main-thread step.
    void data(const QByteArray &frame)
    {
        radio().valueUpdated(sensor, c2013, frame, std::nullopt);
        scheduler.runPending();
    }
    void control(const QByteArray &frame)
    {
        // Control frames can trigger a new write, so the Bluetooth queue is run after the
        // main-thread step.
        radio().valueUpdated(sensor, c2012, frame, std::nullopt);
        scheduler.runPending();
        central->runQueue();
    }
    void drop()
    {
        // Runs any pending connect first, so the disconnect is for the link the downloader
        // actually asked for.
        central->runQueue(); // the link the downloader (re)opened
        radio().disconnected(sensor, QStringLiteral("link lost"));
        scheduler.runPending();
    }
    // The minutes of every history request written, in order.
    QList<int> requests() const
    {
        QList<int> out;
        for (const auto &call : central->calls(QStringLiteral("write"))) {
            // Only 20-byte writes starting with 0x33 are history requests. Bytes 2 and 3 are their
            // minutes, big-endian.
            if (call.value.size() == 20 && quint8(call.value[0]) == 0x33)
                out << (quint8(call.value[2]) << 8 | quint8(call.value[3]));
        }
        return out;
    }
    // A frame of consecutive records, each `tempC` °C with `humidity` percent.
    static QByteArray frame(int header, int count, int tempTenths = 215, int humidityTenths = 400)
    {
        QByteArray out;
        out.append(char(header >> 8)).append(char(header & 0xff));
        for (int i = 0; i < count; ++i) {
            // Each record packs temperature and humidity in tenths as temp·1000 + humidity. The
            // defaults give 215·1000 + 400 = 215400 = 0x034968, sent as the bytes 03 49 68.
            const int raw = tempTenths * 1000 + humidityTenths;
            out.append(char(raw >> 16)).append(char(raw >> 8)).append(char(raw));
        }
        return out;
    }
    QStringList storedRows() const
    {
        QProcess sqlite;
        // Rows print as timestamp|name|temp_f|humidity, oldest first. Read-only mode avoids taking
        // a write lock.
        sqlite.start(
            QStringLiteral("sqlite3"),
            {QStringLiteral("-readonly"), dir.filePath(QStringLiteral("history.sqlite")),
             QStringLiteral("SELECT timestamp, name, temp_f, humidity FROM readings ORDER BY timestamp;")});
        EXPECT_TRUE(sqlite.waitForFinished(10000));
        return QString::fromUtf8(sqlite.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

TEST_F(DownloadFixture, RequestsTheWholeSpanAndDecodesDataFrames)
{
    EXPECT_EQ(downloader.status(), QStringLiteral("Idle"));
    start();
    EXPECT_TRUE(downloader.isDownloading());
    EXPECT_EQ(downloader.status(), QStringLiteral("Connecting…"));
    connectLink();
    EXPECT_EQ(downloader.status(), QStringLiteral("Requesting history…"));
    EXPECT_EQ(requests(), QList<int>{28800});

    // The header 000A means 10 minutes back. 0x010A9B = 68251 splits into 68 tenths °C and 251
    // tenths % humidity, giving 6.8 °C = 44.24 °F and 25.1 %. The FFFFFF slot is not a reading and
    // adds nothing.
    data(hex("000A010A9BFFFFFF"));
    ASSERT_EQ(downloader.records().size(), 1);
    const GoveeHistoryRecord &r = downloader.records()[0];
    EXPECT_NEAR(r.tempF, 44.24, 1e-9);
    EXPECT_DOUBLE_EQ(r.humidity, 25.1);
    EXPECT_EQ(r.timestamp, started.addSecs(-10 * 60));
    EXPECT_EQ(downloader.status(), QStringLiteral("Receiving… (0 records)"));

    // The top bit of a record marks a negative temperature. 0x00D0D0 = 53456 is 5.3 °C and 45.6 %,
    // so the record is -5.3 °C = 22.46 °F.
    data(hex("000980D0D0"));
    ASSERT_EQ(downloader.records().size(), 2);
    EXPECT_NEAR(downloader.records()[1].tempF, 22.46, 1e-9);
    EXPECT_DOUBLE_EQ(downloader.records()[1].humidity, 45.6);
    EXPECT_EQ(downloader.status(), QStringLiteral("Receiving… (1 records)"));

    // A 2-byte frame moves the counters but adds nothing; 7 bytes hold one record at most.
    data(hex("0008"));
    data(hex("0007010A9B010A"));
    EXPECT_EQ(downloader.records().size(), 3);
    // Every ready answer asks again.
    control(hex("AA01"));
    EXPECT_EQ(requests(), (QList<int>{28800, 28800}));
}

TEST_F(DownloadFixture, ProgressFollowsTheHeadersAndNeverFalls)
{
    start();
    connectLink();
    QList<double> seen;
    // Progress is 1 - header/28800. 14400 gives 0.5, and the later 21600 would give 0.25 but is
    // held at 0.5 because progress never falls.
    for (int header : {28800, 14400, 21600, 0}) {
        data(frame(header, 0));
        seen << downloader.progress();
    }
    EXPECT_EQ(seen, (QList<double>{0, 0.5, 0.5, 1}));
}

TEST_F(DownloadFixture, EndFrameFinishesAndImportsOnlyNewRows)
{
    // A row 30 days old is stored first, and it must stay beside the new ones.
    EXPECT_TRUE(database->importHistory(QStringLiteral("Kitchen"),
                                        {GoveeHistoryRecord{started.addDays(-30), 50, 50}}));
    // This start overload takes the database by reference instead of through the shared pointer.
    downloader.start(sensor, &delegate, QStringLiteral("Kitchen"), *database); // the hub's lasting one
    connectLink();
    data(frame(3, 3));
    // The end frame needs 4 bytes, and a 3-byte one leaves the download running.
    control(hex("EE0100")); // too short: ignored
    EXPECT_TRUE(downloader.isDownloading());
    control(hex("EE010000"));
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_EQ(downloader.status(), QStringLiteral("Done — 3 records downloaded"));
    EXPECT_EQ(downloader.progress(), 1);
    // The end frame tears down the link itself, which shows up as exactly one cancel call.
    EXPECT_EQ(central->calls(QStringLiteral("cancel")).size(), 1) << "the end frame ends the link";
    // The records of minutes 3, 2, 1 back keep those stamps: none after the start.
    ASSERT_EQ(downloader.records().size(), 3);
    EXPECT_EQ(downloader.records().first().timestamp, started.addSecs(-3 * 60));
    EXPECT_EQ(downloader.records().last().timestamp, started.addSecs(-1 * 60));
    const QStringList rows = storedRows();
    // One old row plus three new ones. rows[1] is therefore the oldest new record.
    ASSERT_EQ(rows.size(), 4) << rows.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(
        rows[1].startsWith(QString::number(started.addSecs(-3 * 60).toSecsSinceEpoch()) + "|Kitchen|"));
    // Frames that were queued behind the end change nothing.
    data(frame(2, 1));
    EXPECT_EQ(downloader.records().size(), 3);
    EXPECT_EQ(downloader.status(), QStringLiteral("Done — 3 records downloaded"));
}

// Stamps are the download time minus each record's minutes back, however
// late the sensor answers, and no record lies after the moment it arrived.
TEST_F(DownloadFixture, NoRecordIsStampedAfterItArrived)
{
    struct Case
    {
        std::chrono::seconds answerDelay;
        int header;
        int count;
        QList<int> minutesBack; // of the records kept, oldest first
    };
    // Header h with n records covers minutes h down to h - n + 1 back. Minutes below 0 lie after
    // the request and are dropped, so header 2 with 6 records keeps 2, 1, 0. With a 5-minute
    // delay, header 1 still keeps only 1 and 0.
    const QList<Case> cases = {
        {0s, 3, 3, {3, 2, 1}}, {2min + 30s, 3, 3, {3, 2, 1}}, // a slow first answer moves nothing
        {0s, 0, 1, {0}},       {0s, 2, 6, {2, 1, 0}}, // slots newer than the request are not readings
        {5min, 1, 6, {1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        // Each case starts a fresh download on the same fixture, so the clock baseline is taken
        // again here.
        const QDateTime begun = scheduler.now();
        start();
        scheduler.advance(c.answerDelay);
        connectLink();
        data(frame(c.header, c.count));
        const QDateTime arrived = scheduler.now();
        control(hex("EE010000"));
        QList<int> back;
        for (const GoveeHistoryRecord &record : downloader.records()) {
            EXPECT_LE(record.timestamp, arrived);
            // Whole minutes between each stamp and the start of this round.
            back << int(record.timestamp.secsTo(begun) / 60);
        }
        EXPECT_EQ(back, c.minutesBack);
        ASSERT_FALSE(downloader.isDownloading());
    }
}

TEST_F(DownloadFixture, SixDropsEndWithNothingImportedAndTheStoredHistoryUntouched)
{
    EXPECT_TRUE(database->importHistory(QStringLiteral("Kitchen"),
                                        {GoveeHistoryRecord{started.addDays(-1), 70, 40}}));
    start();
    // The first five drops each lead to a reconnect, which the status counts as k/5 and also
    // reports to the diagnostics.
    for (int k = 1; k <= 5; ++k) {
        drop();
        EXPECT_EQ(downloader.status(), QStringLiteral("Resuming (%1/5)… (0 records so far)").arg(k));
        EXPECT_TRUE(diagnostics.contains(downloader.status()));
        EXPECT_TRUE(downloader.isDownloading());
    }
    // The sixth drop gives up. Nothing was received, so nothing is imported and the one row stored
    // beforehand stays.
    drop();
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_EQ(downloader.status(), QStringLiteral("Interrupted — 0 records downloaded"));
    EXPECT_FALSE(downloader.hasUnstoredRecords());
    EXPECT_EQ(storedRows().size(), 1);
    central->runQueue();
    // Six connects in total: the first one and five resumes.
    EXPECT_EQ(central->calls(QStringLiteral("connect")).size(), 6);
}

TEST_F(DownloadFixture, ADropBeforeAnyDataAsksForTheWholeSpanAgain)
{
    start();
    connectLink();
    drop();
    connectLink();
    // With no record received, the resumed request asks for the full 28800 minutes again rather
    // than a shorter span.
    EXPECT_EQ(requests(), (QList<int>{28800, 28800}));
}

// A link that drops in the middle: the resumed request reaches back to the
// newest record received, the repeat is dropped, and the stored history has
// every minute exactly once.
TEST_F(DownloadFixture, ResumeAfterADropLosesNoMinuteAndRepeatsNone)
{
    start();
    connectLink();
    // The third argument is 200 tenths = 20.0 °C = 68.0 °F. After the drop the value changes to
    // 210 = 21.0 °C = 69.8 °F, so a kept repeat can be told apart.
    data(frame(20, 6, 200)); // minutes 20...15 back
    data(frame(14, 6, 200)); // 14...9
    drop();
    EXPECT_EQ(downloader.status(), QStringLiteral("Resuming (1/5)… (12 records so far)"));
    // The newest record is 9 minutes before the start and reconnecting ends 2 whole minutes after
    // it, so the resumed request asks for 9 + 2 = 11 minutes.
    scheduler.advance(2min + 10s); // reconnecting took a while
    connectLink();
    // From the newest record (9 minutes before the start) to now (2 whole minutes after it).
    EXPECT_EQ(requests(), (QList<int>{28800, 11}));
    // Minute 11 of the new request is minute 9 of the old one, which was already received and is
    // dropped as a repeat. That leaves 12 + 10 = 22 records, one per minute.
    data(frame(11, 6, 210)); // the device counts from the new request: 11...6 back
    data(frame(5, 5, 210)); // 5...1 back
    control(hex("EE010000"));

    EXPECT_EQ(downloader.status(), QStringLiteral("Done — 22 records downloaded"));
    const auto &records = downloader.records();
    ASSERT_EQ(records.size(), 22);
    for (qsizetype i = 1; i < records.size(); ++i)
        EXPECT_EQ(records[i - 1].timestamp.secsTo(records[i].timestamp), 60) << i;
    EXPECT_NEAR(records[11].tempF, 68.0, 1e-9); // the repeat kept the first connection's value
    EXPECT_NEAR(records[12].tempF, 69.8, 1e-9);

    const QStringList rows = storedRows();
    ASSERT_EQ(rows.size(), 22);
    // Zero marks that no earlier row exists yet, so the first row is only recorded.
    qint64 previous = 0;
    for (const QString &row : rows) {
        const QStringList fields = row.split(QLatin1Char('|'));
        ASSERT_EQ(fields.size(), 4);
        EXPECT_EQ(fields[1], QStringLiteral("Kitchen"));
        const qint64 t = fields[0].toLongLong();
        if (previous) {
            EXPECT_EQ(t - previous, 60);
        }
        previous = t;
    }
}

TEST_F(DownloadFixture, CancelDropsQueuedWorkAndNeverImports)
{
    start();
    connectLink();
    // Frames reach the hook on the Bluetooth queue but have not run on the main thread yet.
    radio().valueUpdated(sensor, c2013, frame(3, 3), std::nullopt);
    // The end frame is queued too. cancel comes before either has run, so neither may take effect.
    radio().valueUpdated(sensor, c2012, hex("EE010000"), std::nullopt);
    downloader.cancel();
    scheduler.runPending();
    EXPECT_EQ(downloader.status(), QStringLiteral("Cancelled"));
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_TRUE(downloader.records().isEmpty());
    EXPECT_TRUE(storedRows().isEmpty());
    central->runQueue();
    EXPECT_EQ(central->calls(QStringLiteral("cancel")).size(), 1);
    // Cancelling also removes the data hook from the delegate.
    EXPECT_FALSE(delegate.onGoveeData.isSet());

    // Work queued by the old download does not leak into a new one.
    start();
    connectLink();
    // This frame is queued for the download that is then cancelled. The new start must not take it
    // in.
    radio().valueUpdated(sensor, c2013, frame(3, 1), std::nullopt);
    downloader.cancel();
    start();
    scheduler.runPending();
    EXPECT_TRUE(downloader.records().isEmpty());
    EXPECT_EQ(downloader.status(), QStringLiteral("Connecting…"));
}

TEST_F(DownloadFixture, StartWhileRunningChangesNothingAndCancelAfterDoneSaysCancelled)
{
    start();
    connectLink();
    data(frame(2, 2));
    const auto other = Central::makePeripheral(QStringLiteral("Other"));
    // A start while one is running is ignored: no second connect happens and the records are kept.
    downloader.start(other, &delegate, QStringLiteral("Other"), database);
    EXPECT_EQ(downloader.records().size(), 2);
    central->runQueue();
    EXPECT_EQ(central->calls(QStringLiteral("connect")).size(), 1);
    control(hex("EE010000"));
    // Cancelling after the end changes only the status, and the imported rows remain.
    downloader.cancel();
    EXPECT_EQ(downloader.status(), QStringLiteral("Cancelled"));
    EXPECT_EQ(storedRows().size(), 2) << "cancelling after the end keeps what was imported";
}

// Another process holds the history's write lock (a backup, a reader with a
// write open): the records stay with the sheet, which says they could not
// be stored and why, and stores them once asked again.
TEST_F(DownloadFixture, RecordsThatCannotBeStoredAreNeverDoneAndCanBeStoredAgain)
{
    sqlite3 *other = nullptr;
    ASSERT_EQ(
        sqlite3_open(QFile::encodeName(dir.filePath(QStringLiteral("history.sqlite"))).constData(), &other),
        SQLITE_OK);
    // An exclusive transaction on a second connection makes the downloader's import fail while it
    // is held.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    downloader.start(sensor, &delegate, QStringLiteral("Kitchen"), *database);
    connectLink();
    data(frame(3, 3));
    control(hex("EE010000"));
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_TRUE(downloader.hasUnstoredRecords());
    EXPECT_TRUE(downloader.status().startsWith(QStringLiteral("Could not store 3 records: ")))
        << downloader.status().toStdString();
    EXPECT_FALSE(downloader.status().contains(QStringLiteral("Done")));

    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the lock is gone, storeAgain imports the same records and the status turns to Done.
    EXPECT_TRUE(downloader.storeAgain());
    EXPECT_EQ(downloader.status(), QStringLiteral("Done — 3 records downloaded"));
    EXPECT_FALSE(downloader.hasUnstoredRecords());
    EXPECT_EQ(storedRows().size(), 3);
}

TEST_F(DownloadFixture, MissingDatabaseIsNeverDone)
{
    // An empty weak_ptr stands for a database that is already closed when the download ends.
    downloader.start(sensor, &delegate, QStringLiteral("Kitchen"), std::weak_ptr<SensorDatabase>());
    connectLink();
    data(frame(2, 2));
    control(hex("EE010000"));
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_EQ(downloader.status(), QStringLiteral("Could not store 2 records: the history is closed"));
    EXPECT_TRUE(downloader.hasUnstoredRecords());
    // storeAgain fails while the database is gone, and the records stay unstored.
    EXPECT_FALSE(downloader.storeAgain());
    EXPECT_TRUE(storedRows().isEmpty());
    // cancel discards the unstored records.
    downloader.cancel(); // the sheet closes: they are given up
    EXPECT_FALSE(downloader.hasUnstoredRecords());
}

TEST_F(DownloadFixture, HooksOutlivingTheDownloaderDoNothing)
{
    auto gone = std::make_unique<GoveeHistoryDownloader>(scheduler);
    gone->start(sensor, &delegate, QStringLiteral("Kitchen"), database);
    connectLink();
    radio().valueUpdated(sensor, c2013, frame(3, 3), std::nullopt); // queued for the main thread
    // The downloader is destroyed while a frame is still queued for it. The queued work and later
    // events must reach nothing and import nothing.
    gone.reset();
    radio().valueUpdated(sensor, c2012, hex("EE010000"), std::nullopt);
    radio().disconnected(sensor, std::nullopt);
    scheduler.runPending();
    EXPECT_TRUE(storedRows().isEmpty());
}

TEST_F(DownloadFixture, WithoutAPeripheralOrDelegateItIsDoneAtOnce)
{
    // A null peripheral ends the download at once with the interrupted status.
    downloader.start(nullptr, &delegate, QStringLiteral("Kitchen"), database);
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_EQ(downloader.status(), QStringLiteral("Interrupted — 0 records downloaded"));
    // A null delegate ends it at once too, and neither case issues a connect.
    downloader.start(sensor, nullptr, QStringLiteral("Kitchen"), database);
    EXPECT_FALSE(downloader.isDownloading());
    central->runQueue();
    EXPECT_TRUE(central->calls(QStringLiteral("connect")).isEmpty());
}

} // namespace
