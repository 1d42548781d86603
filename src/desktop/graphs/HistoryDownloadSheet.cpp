/*
 * A dialog that tracks a GoveeHistoryDownloader. It builds the name and status labels, the Store
 * Again and Close buttons, and a progress bar. follow then copies the downloader's status text,
 * unstored flag and progress into them, once at construction and again on each of three signals.
 * The sheet holds the downloader by reference, so the downloader must outlive it; the sensor
 * reading is stored as its own copy.
 */
#include "desktop/graphs/HistoryDownloadSheet.h"

#include "desktop/widgets/DialogWidth.h"
#include "desktop/widgets/PlainText.h"

#include "desktop/widgets/TextStyle.h"
#include "integrations/govee/GoveeHistoryDownloader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {
// Bar resolution: progress from 0 to 1 maps onto 0 to 1000, so progressValue has three decimals.
constexpr int kSteps = 1000;
}

HistoryDownloadSheet::HistoryDownloadSheet(const SensorReading &sensor, GoveeHistoryDownloader &downloader,
                                           QWidget *parent)
    : QDialog(parent)
    , m_sensor(sensor)
    , m_downloader(downloader)
{
    setWindowTitle(PlainText::windowTitle(sensor.displayName()));
    // At least 320 wide, wider if the title needs it; 80 high.
    setMinimumSize(std::max(320, DialogWidth::forTitle(*this)), 80);
    auto *column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto *row = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = new QLabel(sensor.displayName(), this);
    name->setTextFormat(Qt::PlainText);
    name->setFont(TextStyle::font(TextStyle::Style::headline));
    texts->addWidget(name);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setFont(TextStyle::font(TextStyle::Style::caption));
    QPalette secondary = m_status->palette();
    // The status text uses the secondary text colour taken from the dialog's palette.
    secondary.setColor(QPalette::WindowText, TextStyle::secondary(palette()));
    m_status->setPalette(secondary);
    // A failure to store says why, which may take more than one line.
    m_status->setWordWrap(true);
    texts->addWidget(m_status);
    row->addLayout(texts, 1);
    m_storeAgain = new QPushButton(QStringLiteral("Store Again"), this);
    m_storeAgain->setAutoDefault(false);
    // storeAgain's result is ignored; the sheet updates through the downloader's signals.
    connect(m_storeAgain, &QPushButton::clicked, this, [this] { (void)m_downloader.storeAgain(); });
    row->addWidget(m_storeAgain, 0, Qt::AlignVCenter);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setAutoDefault(false);
    // Escape closes the dialog the same way (QDialog's cancel key).
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
    column->addLayout(row);

    m_progress = new QProgressBar(this);
    m_progress->setRange(0, kSteps);
    m_progress->setTextVisible(false);
    column->addWidget(m_progress);

    connect(&downloader, &GoveeHistoryDownloader::statusChanged, this, &HistoryDownloadSheet::follow);
    connect(&downloader, &GoveeHistoryDownloader::progressChanged, this, &HistoryDownloadSheet::follow);
    connect(&downloader, &GoveeHistoryDownloader::unstoredChanged, this, &HistoryDownloadSheet::follow);
    // The signals come only on change, so this first call shows the current state.
    follow();
}

QString HistoryDownloadSheet::statusText() const
{
    return m_status->text();
}

double HistoryDownloadSheet::progressValue() const
{
    // A bar value of 457 reads back as 0.457.
    return double(m_progress->value()) / kSteps;
}

void HistoryDownloadSheet::follow()
{
    m_status->setText(m_downloader.status());
    // Hidden whenever the downloader has no unstored records.
    m_storeAgain->setVisible(m_downloader.hasUnstoredRecords());
    const double progress = m_downloader.progress();
    // A non-finite progress shows an empty bar; other values are clamped and rounded, so 0.4567
    // gives 457, 1.2 gives 1000 and -0.1 gives 0.
    m_progress->setValue(std::isfinite(progress) ? int(std::lround(std::clamp(progress, 0.0, 1.0) * kSteps))
                                                 : 0);
}
