#pragma once

#include "model/GoveeHistoryRecord.h"
#include "platform/BluetoothCentral.h"
#include "platform/Scheduler.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class BLECentralDelegate;
class SensorDatabase;

// Downloads the history a thermo-hygrometer keeps on board (one reading a
// minute, up to 28800 minutes) over its GATT history service, reconnects up
// to five times when the link drops, and stores what arrived in the history
// database under the sensor's display name.
//
// Main thread only. The delegate's history hooks fire on the Bluetooth queue
// and hand their work here in order; work queued before cancel(), before a
// new start() or before the download finished is dropped.
//
// History request (20 bytes, to characteristic 2012):
//   33 01 <minutes, big-endian u16> 00 01, thirteen 00, XOR of bytes 0-18.
// Data frame (characteristic 2013): a big-endian u16 header, the minutes back
// of the frame's first record, then up to six 3-byte packed readings, each
// one minute newer than the one before; a first byte FF marks an empty slot.
// The control frame EE 01 xx xx ends the download.
class GoveeHistoryDownloader : public QObject
{
    Q_OBJECT
public:
    static constexpr int totalRequestedMinutes = 28800;
    static constexpr int maxResumes = 5;

    explicit GoveeHistoryDownloader(Scheduler &scheduler, QObject *parent = nullptr);
    ~GoveeHistoryDownloader() override;

    const QString &status() const { return m_status; }
    const QList<GoveeHistoryRecord> &records() const { return m_records; }
    bool isDownloading() const { return m_isDownloading; }
    double progress() const { return m_progress; }

    // Begins a download unless one is running. The database is held weakly.
    void start(BluetoothCentral::Peripheral peripheral, BLECentralDelegate *bleDelegate,
               const QString &sensorName, std::weak_ptr<SensorDatabase> database);
    // The same with a database that outlives this downloader (the hub's one,
    // which lives until the process ends).
    void start(BluetoothCentral::Peripheral peripheral, BLECentralDelegate *bleDelegate,
               const QString &sensorName, SensorDatabase &database);
    // Ends the running download without importing anything; records that
    // could not be stored are given up.
    void cancel();

    // The last download's records are not stored: the import failed (the
    // status says why). storeAgain() tries once more; true once they are.
    bool hasUnstoredRecords() const { return m_unstored; }
    bool storeAgain();

    // The history request for `minutes` back, limited to 0...65535.
    static QByteArray historyCommand(qint64 minutes);

signals:
    void statusChanged();
    void recordsChanged();
    void isDownloadingChanged();
    void progressChanged();
    void unstoredChanged();

private:
    void attachCallbacks(BLECentralDelegate *delegate);
    void clearCallbacks();
    void requestHistory();
    void handleDataPacket(const QByteArray &bytes);
    void handleControlPacket(const QByteArray &bytes);
    void handleDisconnect();
    // How a download ended: its end frame arrived, or the link went away
    // for good (or never came).
    enum class Ending { complete, interrupted };
    void finish(Ending ending);
    QString endedText() const;

    void setStatus(const QString &status);
    void setProgress(double progress);
    void setDownloading(bool downloading);

    Scheduler &m_scheduler;
    QString m_status = QStringLiteral("Idle");
    QList<GoveeHistoryRecord> m_records;
    bool m_isDownloading = false;
    double m_progress = 0;
    BLECentralDelegate *m_bleDelegate = nullptr;
    BluetoothCentral::Peripheral m_peripheral;
    QDateTime m_downloadTime;
    qint64 m_dataPacketCount = 0;
    qint64 m_oldestMinutesBack = 0;
    qint64 m_newestMinutesBack = 0;
    qint64 m_nextRequestMinutes = totalRequestedMinutes;
    int m_resumeCount = 0;
    std::weak_ptr<SensorDatabase> m_database;
    SensorDatabase *m_lastingDatabase = nullptr; // when given by reference
    QString m_sensorName;

    // Counts starts, cancels and finishes: hooked work of an older count is dropped.
    quint64 m_generation = 0;
    // Whole minutes from the first history request to the current one; the
    // device counts its headers back from the moment it is asked.
    qint64 m_requestOffsetMinutes = 0;
    std::optional<QDateTime> m_firstRequest;
    // The oldest moment the next request must reach back to: the start of the
    // whole span, then, after a drop, the newest record already received.
    QDateTime m_wantedFrom;
    std::optional<QDateTime> m_newestRecord;
    QSet<qint64> m_recordTimes; // ms since the epoch, to drop repeats after a resume
    Ending m_ending = Ending::complete;
    bool m_unstored = false;
};
