#pragma once

#include "hub/SensorStore.h"
#include "model/SensorReading.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <optional>

class ContentUnavailableView;
class GoveeHistoryDownloader;
class GraphSheet;
class HistoryDownloadSheet;
class Lamp;
class PanelTile;
class QDialog;
class QGridLayout;
class QMenu;
class QMessageBox;
class QScrollArea;
class QStackedWidget;
class RenameSensorAlert;
class SensorDatabase;
class Televisions;
class Thermostats;

// The content of the floating panel: a placeholder while nothing has been
// found, else a two-column grid of tiles (LED devices, televisions, sensors,
// each group in the store's order). Taps cycle the LED strip, switch a
// television or open a sensor's graph; a sensor's context menu renames it,
// publishes it to HomeKit, graphs it and downloads its on-board history.
// Holding Shift shows the sensors' signal strength instead of the time they
// were last heard.
//
// It redraws from the change signals of the hub, the lamp and the
// televisions, and changes them only through their operations. Main thread only.
class ContentView : public QWidget
{
    Q_OBJECT
public:
    // Over the hub and its own history database (SensorStore::database()).
    ContentView(SensorStore &store, Lamp &lamp, Televisions &televisions, Thermostats &thermostats,
                QWidget *parent = nullptr);
    // Over a hub whose history database lives elsewhere.
    ContentView(SensorStore &store, Lamp &lamp, Televisions &televisions, Thermostats &thermostats,
                SensorDatabase &database, QWidget *parent = nullptr);
    ~ContentView() override;

    // The panel's backing. No blur exists behind windows here, so it is
    // nearly opaque: the dimmest tile text keeps a contrast of 4.5:1 even
    // over a white window.
    static QColor backingColor() { return QColor(20, 20, 20, 230); }

    // Presentation state.
    bool showRSSI() const { return m_showRSSI; }
    const std::optional<SensorReading> &renamingSensor() const { return m_renamingSensor; }
    bool showHomekitCode() const { return m_showHomekitCode; }
    const std::optional<SensorReading> &graphSensor() const { return m_graphSensor; }
    const std::optional<SensorReading> &downloadingSensor() const { return m_downloadingSensor; }
    GoveeHistoryDownloader &historyDownloader() const { return *m_historyDownloader; }
    bool keyMonitorInstalled() const { return m_keyMonitorInstalled; }

    // What is on screen.
    bool showsPlaceholder() const;
    ContentUnavailableView *placeholder() const { return m_placeholder; }
    // The tiles in grid order (left to right, top to bottom).
    QList<PanelTile *> tiles() const { return m_tiles; }
    RenameSensorAlert *renameAlert() const;
    QMessageBox *pairingCodeAlert() const;
    GraphSheet *graphSheet() const;
    HistoryDownloadSheet *downloadSheet() const;

    // The context menu of a sensor's tile, its first item naming the
    // sensor; the caller owns it.
    QMenu *sensorMenu(const SensorReading &sensor);
    // The tiles keep their places: one is pressed, the pointer is over the
    // tiles, or a tile's menu or alert is open.
    bool orderHeld() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void redraw();
    void clearTiles();
    void placePendingTiles();
    void holdOrderWhileOpen(QObject *menuOrAlert);
    void releaseOrder();
    void showSheet(QDialog &sheet);
    void toggleLED();
    void openGraph(const SensorReading &sensor);
    void openRename(const SensorReading &sensor);
    // An alert that a choice could not be stored.
    void tellNotSaved(const QString &message, const QString &informative);
    void openPairingCode();
    void startHistoryDownload(const SensorReading &sensor);
    void setShowRSSI(bool show);
    QString pairingCodeMessage() const;
    ContentView(SensorStore &store, Lamp &lamp, Televisions &televisions, Thermostats &thermostats,
                SensorDatabase *database, QWidget *parent);

    SensorStore &m_store;
    Lamp &m_lamp;
    Televisions &m_televisions;
    Thermostats &m_thermostats;
    SensorDatabase *m_database; // none: no graphs and no history download

    std::optional<SensorReading> m_renamingSensor;
    QString m_renameText;
    bool m_showRSSI = false;
    bool m_keyMonitorInstalled = false;
    bool m_showHomekitCode = false;
    std::optional<SensorReading> m_graphSensor;
    std::optional<SensorReading> m_downloadingSensor;
    std::unique_ptr<GoveeHistoryDownloader> m_historyDownloader;

    QStackedWidget *m_pages = nullptr;
    ContentUnavailableView *m_placeholder = nullptr;
    QScrollArea *m_scroll = nullptr;
    QGridLayout *m_grid = nullptr;
    QList<PanelTile *> m_tiles; // as placed in the grid
    QList<PanelTile *> m_pendingOrder; // as the store lists them now
    QList<PanelTile *> m_goneTiles; // hidden, deleted once nothing is pressed
    QHash<QString, PanelTile *> m_tileByKey;
    bool m_pointerOverTiles = false;
    int m_openHolds = 0; // tile menus and alerts open now
    QList<QMetaObject::Connection> m_holdEnds;
    QPointer<RenameSensorAlert> m_renameAlert;
    QPointer<QMessageBox> m_pairingAlert;
    QPointer<GraphSheet> m_graphSheet;
    QPointer<HistoryDownloadSheet> m_downloadSheet;
};
