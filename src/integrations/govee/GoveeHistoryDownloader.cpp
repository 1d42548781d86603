#include "integrations/govee/GoveeHistoryDownloader.h"

#include "model/BLECentralDelegate.h"
#include "model/GoveePackedReading.h"
#include "model/SensorDatabase.h"
#include "platform/Diagnostics.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {
constexpr qint64 kMinuteMs = 60 * 1000;
} // namespace

GoveeHistoryDownloader::GoveeHistoryDownloader(Scheduler &scheduler, QObject *parent)
    : QObject(parent)
    , m_scheduler(scheduler)
    , m_downloadTime(scheduler.now())
{
}

// The delegate is not touched here: at shutdown it may already be gone. The
// hooks it still holds refer to this object weakly and do nothing from now on.
GoveeHistoryDownloader::~GoveeHistoryDownloader() = default;

QByteArray GoveeHistoryDownloader::historyCommand(qint64 minutes)
{
    const quint16 m = quint16(std::clamp<qint64>(minutes, 0, 65535));
    QByteArray frame(20, '\0');
    frame[0] = char(0x33);
    frame[1] = char(0x01);
    frame[2] = char(m >> 8);
    frame[3] = char(m & 0xff);
    frame[4] = char(0x00);
    frame[5] = char(0x01);
    char checksum = 0;
    for (int i = 0; i < 19; ++i)
        checksum ^= frame[i];
    frame[19] = checksum;
    return frame;
}

void GoveeHistoryDownloader::setStatus(const QString &status)
{
    m_status = status;
    emit statusChanged();
}

void GoveeHistoryDownloader::setProgress(double progress)
{
    m_progress = progress;
    emit progressChanged();
}

void GoveeHistoryDownloader::setDownloading(bool downloading)
{
    m_isDownloading = downloading;
    emit isDownloadingChanged();
}

void GoveeHistoryDownloader::start(BluetoothCentral::Peripheral peripheral, BLECentralDelegate *bleDelegate,
                                   const QString &sensorName, SensorDatabase &database)
{
    if (m_isDownloading)
        return;
    start(std::move(peripheral), bleDelegate, sensorName, std::weak_ptr<SensorDatabase>());
    m_lastingDatabase = &database;
}

void GoveeHistoryDownloader::start(BluetoothCentral::Peripheral peripheral, BLECentralDelegate *bleDelegate,
                                   const QString &sensorName, std::weak_ptr<SensorDatabase> database)
{
    if (m_isDownloading)
        return;
    m_lastingDatabase = nullptr;
    ++m_generation;
    if (m_unstored) {
        m_unstored = false;
        emit unstoredChanged();
    }
    setDownloading(true);
    m_records.clear();
    m_recordTimes.clear();
    m_newestRecord.reset();
    emit recordsChanged();
    m_dataPacketCount = 0;
    setProgress(0);
    m_downloadTime = m_scheduler.now();
    m_oldestMinutesBack = 0;
    m_newestMinutesBack = 0;
    m_nextRequestMinutes = totalRequestedMinutes;
    m_requestOffsetMinutes = 0;
    m_firstRequest.reset();
    m_wantedFrom = m_downloadTime.addMSecs(-qint64(totalRequestedMinutes) * kMinuteMs);
    m_resumeCount = 0;
    setStatus(QStringLiteral("Connecting…"));

    m_peripheral = std::move(peripheral);
    m_bleDelegate = bleDelegate;
    m_sensorName = sensorName;
    m_database = std::move(database);

    if (!bleDelegate || !m_peripheral) {
        finish(Ending::interrupted); // nothing to connect: over at once, with nothing imported
        return;
    }
    attachCallbacks(bleDelegate);
    bleDelegate->beginGoveeHistory(m_peripheral);
}

void GoveeHistoryDownloader::attachCallbacks(BLECentralDelegate *delegate)
{
    // Each hook runs on the Bluetooth queue and only hands its work to the
    // main thread, where it runs when this download is still the current one.
    Scheduler *scheduler = &m_scheduler;
    const QPointer<GoveeHistoryDownloader> self(this);
    const quint64 generation = m_generation;
    auto onMain = [scheduler, self, generation](std::function<void(GoveeHistoryDownloader &)> work) {
        scheduler->post([self, generation, work = std::move(work)] {
            if (self && self->m_generation == generation)
                work(*self);
        });
    };
    delegate->onGoveeReady.set([onMain] {
        onMain([](GoveeHistoryDownloader &d) {
            d.setStatus(QStringLiteral("Requesting history…"));
            d.requestHistory();
        });
    });
    delegate->onGoveeData.set([onMain](const QByteArray &bytes) {
        onMain([bytes](GoveeHistoryDownloader &d) { d.handleDataPacket(bytes); });
    });
    delegate->onGoveeControl.set([onMain](const QByteArray &bytes) {
        onMain([bytes](GoveeHistoryDownloader &d) { d.handleControlPacket(bytes); });
    });
    delegate->onGoveeDisconnect.set([onMain](const std::optional<QString> &) {
        onMain([](GoveeHistoryDownloader &d) { d.handleDisconnect(); });
    });
}

void GoveeHistoryDownloader::clearCallbacks()
{
    if (m_bleDelegate) {
        m_bleDelegate->onGoveeReady.clear();
        m_bleDelegate->onGoveeData.clear();
        m_bleDelegate->onGoveeControl.clear();
        m_bleDelegate->onGoveeDisconnect.clear();
    }
    m_bleDelegate = nullptr;
}

void GoveeHistoryDownloader::requestHistory()
{
    if (!m_bleDelegate)
        return;
    // The headers of the first answer count back from the download time,
    // however long the sensor took to answer. A later request (after a drop)
    // is that much later: its headers are moved by the whole minutes since
    // the first one, so every link stamps on one time line and nothing lies
    // after the moment it arrived.
    const QDateTime now = m_scheduler.now();
    if (!m_firstRequest)
        m_firstRequest = now;
    m_requestOffsetMinutes = std::max<qint64>(0, m_firstRequest->msecsTo(now) / kMinuteMs);
    const QDateTime requestTime = m_downloadTime.addMSecs(m_requestOffsetMinutes * kMinuteMs);
    m_nextRequestMinutes = std::max<qint64>(0, m_wantedFrom.msecsTo(requestTime) / kMinuteMs);
    m_bleDelegate->sendGoveeCommand(historyCommand(m_nextRequestMinutes));
}

void GoveeHistoryDownloader::handleDataPacket(const QByteArray &bytes)
{
    if (bytes.size() < 2)
        return;
    const auto byte = [&bytes](qsizetype i) { return quint8(bytes[i]); };
    ++m_dataPacketCount;
    const qint64 t = byte(0) * 256 + byte(1);
    m_oldestMinutesBack = std::max(m_oldestMinutesBack, t);
    m_newestMinutesBack = m_newestMinutesBack == 0 ? t : std::min(m_newestMinutesBack, t);
    const double fraction = 1.0 - double(t) / double(m_oldestMinutesBack);
    if (!std::isnan(fraction))
        setProgress(std::min(1.0, std::max(m_progress, fraction)));
    setStatus(QStringLiteral("Receiving… (%1 records)").arg(m_records.size()));

    bool added = false;
    for (int j = 0; j < 6; ++j) {
        if (bytes.size() <= 4 + 3 * j)
            break;
        const quint8 b = byte(2 + 3 * j);
        if (b == 0xFF)
            continue;
        // The device counts back from the moment it was asked; a reading
        // from after that moment (a header smaller than its slot) cannot be real.
        const qint64 minutesBack = t - j;
        if (minutesBack < 0)
            continue;
        const GoveePackedReading packed = GoveePackedReading::decode(b, byte(3 + 3 * j), byte(4 + 3 * j));
        GoveeHistoryRecord record;
        record.tempF = packed.tempF;
        record.humidity = packed.humidity;
        record.timestamp = m_downloadTime.addMSecs((m_requestOffsetMinutes - minutesBack) * kMinuteMs);
        const qint64 key = record.timestamp.toMSecsSinceEpoch();
        if (m_recordTimes.contains(key))
            continue; // asked for again after a resume
        m_recordTimes.insert(key);
        if (!m_newestRecord || record.timestamp > *m_newestRecord)
            m_newestRecord = record.timestamp;
        m_records.append(record);
        added = true;
    }
    if (added)
        emit recordsChanged();
}

void GoveeHistoryDownloader::handleControlPacket(const QByteArray &bytes)
{
    if (bytes.size() < 4 || quint8(bytes[0]) != 0xEE || quint8(bytes[1]) != 0x01)
        return;
    if (m_bleDelegate)
        m_bleDelegate->endGoveeHistory();
    finish(Ending::complete);
}

void GoveeHistoryDownloader::handleDisconnect()
{
    if (m_resumeCount > maxResumes - 1 || !m_peripheral || !m_bleDelegate) {
        finish(Ending::interrupted);
        return;
    }
    ++m_resumeCount;
    // Ask again from the newest record that arrived (the repeat is dropped),
    // so nothing between it and the new request is lost.
    if (m_newestRecord)
        m_wantedFrom = *m_newestRecord;
    m_dataPacketCount = 0;
    m_oldestMinutesBack = 0;
    m_newestMinutesBack = 0;
    const QString status = QStringLiteral("Resuming (%1/%2)… (%3 records so far)")
                               .arg(m_resumeCount)
                               .arg(maxResumes)
                               .arg(m_records.size());
    setStatus(status);
    Diagnostics::log(LogArea::Untagged, status);
    m_bleDelegate->beginGoveeHistory(m_peripheral);
    attachCallbacks(m_bleDelegate);
}

void GoveeHistoryDownloader::finish(Ending ending)
{
    ++m_generation; // whatever the link still queues belongs to a finished download
    // The records keep their stamps: moving them by the newest header would
    // put the newest ones after the moment they arrived.
    std::stable_sort(
        m_records.begin(), m_records.end(),
        [](const GoveeHistoryRecord &a, const GoveeHistoryRecord &b) { return a.timestamp < b.timestamp; });
    emit recordsChanged();
    setProgress(1);
    m_ending = ending;
    clearCallbacks();
    m_peripheral.reset();
    m_unstored = !m_records.isEmpty();
    if (m_unstored)
        storeAgain();
    else
        setStatus(endedText());
    setDownloading(false);
}

QString GoveeHistoryDownloader::endedText() const
{
    return (m_ending == Ending::complete ? QStringLiteral("Done — %1 records downloaded")
                                         : QStringLiteral("Interrupted — %1 records downloaded"))
        .arg(m_records.size());
}

bool GoveeHistoryDownloader::storeAgain()
{
    if (!m_unstored)
        return false;
    SensorDatabase *db = m_lastingDatabase;
    const std::shared_ptr<SensorDatabase> held = m_database.lock();
    if (held)
        db = held.get();
    // Said to be downloaded only once they are stored: the sheet keeps them
    // (and offers to store them again) until then.
    QString error = QStringLiteral("the history is closed");
    if (db && db->importHistory(m_sensorName, m_records, &error)) {
        m_unstored = false;
        setStatus(endedText());
        emit unstoredChanged();
        return true;
    }
    setStatus(QStringLiteral("Could not store %1 records: %2").arg(m_records.size()).arg(error));
    emit unstoredChanged();
    return false;
}

void GoveeHistoryDownloader::cancel()
{
    ++m_generation;
    if (m_unstored) {
        m_unstored = false;
        emit unstoredChanged();
    }
    if (m_bleDelegate)
        m_bleDelegate->endGoveeHistory();
    clearCallbacks();
    m_peripheral.reset();
    setDownloading(false);
    setStatus(QStringLiteral("Cancelled"));
}
