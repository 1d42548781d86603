/*
 * Checks that a sensor name is shown exactly as written in every place the desktop UI shows it,
 * even when it holds markup, an ampersand or the "[*]" title placeholder. For each sample name,
 * Hub builds a sensor store and a history database on a fixed clock. The test then opens the panel
 * tile, its menu, the rename alert, the graph and download sheets and the all-sensors window. The
 * helpers turn each place's text into what Qt would put on screen, and the test compares that to
 * the name.
 */
#include "desktop/graphs/AllSensorsGraphWindow.h"
#include "desktop/graphs/GraphSheet.h"
#include "desktop/graphs/HistoryDownloadSheet.h"
#include "desktop/graphs/MultiSensorGraphCard.h"
#include "desktop/panel/ContentView.h"
#include "desktop/panel/PanelTile.h"
#include "desktop/panel/RenameSensorAlert.h"
#include "desktop/widgets/ElidedLabel.h"
#include "fakes/ManualScheduler.h"
#include "fakes/MemoryPreferences.h"
#include "fakes/NullSensorFiles.h"
#include "hub/Lamp.h"
#include "hub/Televisions.h"
#include "hub/Thermostats.h"
#include "integrations/govee/GoveeHistoryDownloader.h"
#include "model/SensorDatabase.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QWindow>

#include <gtest/gtest.h>

// Sensor names come from the radio: every place that shows one shows the
// characters as they are, never as markup, a mnemonic or a placeholder.
namespace {

// What a person sees of a tooltip: Qt renders one that looks like rich text.
QString shownToolTip(const QString &tip)
{
    // Plain text is returned as it is. Text that Qt would guess to be rich is run through
    // QTextDocument, so "<b>Bold</b>" shown as markup would become "Bold" and fail the check.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// What a person sees of a rich-text label.
QString shownRichText(const QLabel &label)
{
    // An AutoText label is treated like a tooltip: it is rendered as HTML only when the text looks
    // like rich text.
    if (label.textFormat() == Qt::PlainText
        || (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(label.text())))
        return label.text();
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
}

// What a person sees of a button's or a menu item's text: "&&" shows as
// "&", a lone "&" marks the next letter and is not shown.
QString shownMnemonicText(const QString &text)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // An ampersand at the very end has no letter after it and is kept. "Den & Office" written
        // unescaped would show as "Den  Office", since the ampersand marks the space that follows
        // it.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

// What the window system is given as the title.
QString shownTitle(QWidget &window)
{
    // winId() forces the native window to exist, so windowHandle() is not null and holds the title
    // as the widget passed it on.
    window.winId();
    return window.windowHandle()->title();
}

struct Hub
{
    ManualScheduler scheduler{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
    QTemporaryDir dir;
    // Declared after the scheduler and the temporary directory, because the database uses both.
    // Its clock reads the scheduler's time.
    SensorDatabase database{dir.filePath(QStringLiteral("history.sqlite")),
                            [this] { return scheduler.now(); }};
    NoSettingsFile settingsFile;
    MemoryPreferences preferences;
    SensorStore store{database, settingsFile, {}, preferences, scheduler};
    Lamp lamp{store, preferences, scheduler};
    Televisions televisions{store, scheduler};
    Thermostats thermostats{store, preferences, scheduler, Thermostats::Cloud{}};
};

const QString kNames[] = {
    QStringLiteral("<b>Bold</b>"), QStringLiteral("<img src=x.png>"), QStringLiteral("Den & Office"),
    QStringLiteral("Lab [*]"),     QStringLiteral("<i>a  b</i> & c"),
};

TEST(Names, EveryPlaceShowsANameAsItIsWritten)
{
    for (const QString &name : kNames) {
        SCOPED_TRACE(name.toStdString());
        Hub hub;
        ManualScheduler &scheduler = hub.scheduler;
        SensorDatabase &database = hub.database;
        SensorStore &store = hub.store;
        const QUuid id = QUuid::createUuid();
        store.update(id, name, QString(), false, 70, 40, 80, -60);
        SensorReading sensor;
        // The reading with the new id is copied, because the menu, the rename alert and the
        // download sheet take a SensorReading.
        for (const SensorReading &reading : store.sensors()) {
            if (reading.id == id)
                sensor = reading;
        }
        QList<GoveeHistoryRecord> records;
        // Ten readings at one-minute steps back from the clock's time, stored under the name, so
        // that the graph window has a chip and a legend entry for it.
        for (int i = 0; i < 10; ++i)
            records.append({scheduler.now().addSecs(-60 * i), 70.0 + i, 40.0});
        EXPECT_TRUE(database.importHistory(name, records));

        ContentView view(store, hub.lamp, hub.televisions, hub.thermostats, database);
        view.resize(600, 400);
        PanelTile *tile = nullptr;
        for (PanelTile *candidate : view.tiles()) {
            if (candidate->nameText() == name)
                tile = candidate;
        }
        ASSERT_NE(tile, nullptr);
        std::unique_ptr<QMenu> menu(view.sensorMenu(sensor));
        RenameSensorAlert rename(sensor.name, sensor.displayName(), nullptr);
        GraphSheet sheet(name, database, scheduler);
        GoveeHistoryDownloader downloader(scheduler);
        HistoryDownloadSheet download(sensor, downloader);
        AllSensorsGraphWindow all(database, scheduler);
        all.show();
        // Loading happens on a worker and the scheduler. The loop repeats until neither is busy,
        // and the chip and legend are looked for only after that.
        do {
            all.waitForWorker();
            scheduler.runPending();
        } while (all.reading() || scheduler.pendingTasks() > 0);
        ASSERT_NE(all.chip(name), nullptr);
        QLabel *legend = nullptr;
        for (MultiSensorGraphCard *card : all.findChildren<MultiSensorGraphCard *>()) {
            for (QWidget *entry : card->legendEntries()) {
                // The legend entry is found by its accessible name. The shown text is then checked
                // separately.
                if (entry->accessibleName() == name)
                    legend = qobject_cast<QLabel *>(entry);
            }
        }
        ASSERT_NE(legend, nullptr);

        struct Place
        {
            const char *where;
            QString shown;
        };
        const Place places[] = {
            {"tile name", tile->findChild<ElidedLabel *>()->fullText()},
            {"tile tooltip", shownToolTip(tile->toolTip())},
            {"tile menu title", shownMnemonicText(menu->actions().value(0)->text())},
            {"rename alert message", rename.message()},
            {"graph sheet title", shownTitle(sheet)},
            {"download sheet title", shownTitle(download)},
            {"chip text", shownMnemonicText(all.chip(name)->text())},
            {"chip tooltip", shownToolTip(all.chip(name)->toolTip())},
            {"legend text", shownRichText(*legend).section(QStringLiteral("● "), 1)},
            {"legend tooltip", shownToolTip(legend->toolTip())},
        };
        for (const Place &place : places)
            EXPECT_EQ(place.shown.toStdString(), name.toStdString()) << place.where;
        // The labels that carry a name are plain text.
        for (QLabel *label : rename.findChildren<QLabel *>() + sheet.findChildren<QLabel *>()) {
            if (label->text() == name) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
    }
}

} // namespace
