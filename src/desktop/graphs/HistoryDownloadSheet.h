#pragma once

#include "model/SensorReading.h"

#include <QDialog>

class GoveeHistoryDownloader;
class QLabel;
class QProgressBar;
class QPushButton;

// The sheet shown while a sensor's on-board history downloads: the sensor's
// display name over the downloader's status, a "Store Again" button while
// the records could not be stored, a "Close" button that also answers
// Escape, and a progress bar; it follows the downloader live.
class HistoryDownloadSheet : public QDialog
{
    Q_OBJECT
public:
    HistoryDownloadSheet(const SensorReading &sensor, GoveeHistoryDownloader &downloader,
                         QWidget *parent = nullptr);

    const SensorReading &sensor() const { return m_sensor; }
    QString statusText() const;
    // The bar's position, 0 to 1.
    double progressValue() const;
    QPushButton *closeButton() const { return m_close; }
    // Shown while the downloaded records could not be stored.
    QPushButton *storeAgainButton() const { return m_storeAgain; }

private:
    void follow();

    SensorReading m_sensor;
    GoveeHistoryDownloader &m_downloader;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_storeAgain = nullptr;
    QPushButton *m_close = nullptr;
};
