#include "desktop/panel/ContentView.h"

#include "desktop/graphs/GraphSheet.h"
#include "desktop/graphs/HistoryDownloadSheet.h"
#include "desktop/panel/ContentUnavailableView.h"
#include "desktop/panel/DeviceCell.h"
#include "desktop/panel/RenameSensorAlert.h"
#include "desktop/panel/RokuCell.h"
#include "desktop/panel/SensorCell.h"
#include "desktop/widgets/CardScrollArea.h"
#include "desktop/widgets/DialogWidth.h"
#include "desktop/widgets/PlainText.h"
#include "desktop/widgets/WindowForward.h"
#include "desktop/widgets/WindowPlacement.h"
#include "hub/Lamp.h"
#include "hub/RokuTV.h"
#include "hub/Televisions.h"
#include "hub/Thermostats.h"
#include "integrations/govee/GoveeHistoryDownloader.h"
#include "model/BLECentralDelegate.h"
#include "model/SensorDatabase.h"
#include "model/SolarCalculator.h"

#include <QApplication>
#include <QCursor>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

constexpr int kMinimumWidth = 240;
constexpr int kPlaceholderHeight = 200;
constexpr int kGridSpacing = 8;
// Room left free at the bottom of the scroll bar for the panel's resize grip.
constexpr int kGripRoom = 16;

const QString kScanningDescription = QStringLiteral("Looking for nearby Govee BLE sensors…");
const QString kMysaLine = QStringLiteral("Mysa cloud polling active.");

bool isModifierKey(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta
        || key == Qt::Key_AltGr || key == Qt::Key_CapsLock;
}

} // namespace

ContentView::ContentView(SensorStore &store, Lamp &lamp, Televisions &televisions, Thermostats &thermostats,
                         QWidget *parent)
    : ContentView(store, lamp, televisions, thermostats, store.database(), parent)
{
}

ContentView::ContentView(SensorStore &store, Lamp &lamp, Televisions &televisions, Thermostats &thermostats,
                         SensorDatabase &database, QWidget *parent)
    : ContentView(store, lamp, televisions, thermostats, &database, parent)
{
}

ContentView::ContentView(SensorStore &store, Lamp &lamp, Televisions &televisions, Thermostats &thermostats,
                         SensorDatabase *database, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_lamp(lamp)
    , m_televisions(televisions)
    , m_thermostats(thermostats)
    , m_database(database)
    , m_historyDownloader(std::make_unique<GoveeHistoryDownloader>(store.scheduler()))
{
    setWindowTitle(QStringLiteral("Kestrune"));
    setMinimumWidth(kMinimumWidth);
    setAttribute(Qt::WA_TranslucentBackground, false);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    column->addWidget(m_pages);

    m_placeholder = new ContentUnavailableView(QStringLiteral("Scanning for Sensors"),
                                               QStringLiteral("sensor.tag.radiowaves.forward"),
                                               kScanningDescription, m_pages);
    m_placeholder->setForeground(Qt::white);
    m_placeholder->setMinimumHeight(kPlaceholderHeight);
    m_pages->addWidget(m_placeholder);

    m_scroll = newCardScrollArea(m_pages);
    m_scroll->viewport()->setAutoFillBackground(false);
    // A thin light bar on the dark backing; it stops short of the panel's
    // resize grip in the bottom-right corner.
    m_scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 0 %1px 0; }"
            "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 110); border-radius: 3px;"
            " min-height: 24px; margin: 0 1px; }"
            "QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 160); }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(kGripRoom));
    auto *grid = new QWidget(m_scroll);
    auto *gridColumn = new QVBoxLayout(grid);
    gridColumn->setContentsMargins(kGridSpacing, kGridSpacing, kGridSpacing, kGridSpacing);
    m_grid = new QGridLayout;
    gridColumn->addLayout(m_grid);
    gridColumn->addStretch(1); // rows keep their own height, from the top
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setVerticalSpacing(kGridSpacing);
    m_grid->setHorizontalSpacing(kGridSpacing);
    m_grid->setColumnStretch(0, 1);
    m_grid->setColumnStretch(1, 1);
    m_grid->setColumnMinimumWidth(0, 10);
    m_grid->setColumnMinimumWidth(1, 10);
    m_scroll->setWidget(grid);
    // The pointer entering and leaving the tiles' area holds and releases their order.
    m_scroll->installEventFilter(this);
    // setWidget() turns the widget's background filling on; the panel's dark,
    // see-through backing must show behind the tiles.
    grid->setAutoFillBackground(false);
    m_pages->addWidget(m_scroll);

    connect(&store, &SensorStore::sensorsChanged, this, &ContentView::redraw);
    connect(&store, &SensorStore::devicesChanged, this, &ContentView::redraw);
    connect(&televisions, &Televisions::changed, this, &ContentView::redraw);
    connect(&thermostats, &Thermostats::enabledChanged, this, &ContentView::redraw);
    connect(&lamp, &Lamp::modeChanged, this, &ContentView::redraw);
    connect(&store, &SensorStore::homekitSetupCodeChanged, this, [this] {
        if (m_pairingAlert)
            m_pairingAlert->setText(pairingCodeMessage());
    });
    redraw();
}

ContentView::~ContentView()
{
    if (m_keyMonitorInstalled)
        qApp->removeEventFilter(this);
    // Open menus and alerts no longer report their end to this view. The
    // sheets go first: closing them touches the downloader.
    for (const QMetaObject::Connection &end : std::as_const(m_holdEnds))
        disconnect(end);
    delete m_downloadSheet;
    delete m_graphSheet;
    delete m_renameAlert;
    delete m_pairingAlert;
}

RenameSensorAlert *ContentView::renameAlert() const
{
    return m_renameAlert;
}

QMessageBox *ContentView::pairingCodeAlert() const
{
    return m_pairingAlert;
}

GraphSheet *ContentView::graphSheet() const
{
    return m_graphSheet;
}

HistoryDownloadSheet *ContentView::downloadSheet() const
{
    return m_downloadSheet;
}

bool ContentView::showsPlaceholder() const
{
    return m_pages->currentWidget() == m_placeholder;
}

void ContentView::redraw()
{
    const bool nothing =
        m_store.sensors().isEmpty() && m_store.devices().isEmpty() && m_televisions.list().isEmpty();
    if (nothing) {
        clearTiles();
        m_placeholder->setDescription(m_thermostats.enabled()
                                          ? kScanningDescription + QLatin1Char('\n') + kMysaLine
                                          : kScanningDescription);
        m_pages->setCurrentWidget(m_placeholder);
        return;
    }

    // Tiles are kept by identity and updated in place: a press on a tile
    // must meet the same tile when it is released, however many readings
    // arrive in between.
    const QDateTime now = m_store.scheduler().now();
    QList<PanelTile *> order;
    QHash<QString, PanelTile *> byKey;
    bool created = false;
    auto keep = [&](const QString &key, PanelTile *tile) {
        order.append(tile);
        byKey.insert(key, tile);
    };
    const SolarCalculator::Observer observer = SolarCalculator::observer(m_store.preferences());
    for (const DeviceReading &device : m_store.devices()) {
        const QString key = QStringLiteral("led:") + device.id.toString();
        if (auto *tile = qobject_cast<DeviceCell *>(m_tileByKey.value(key))) {
            tile->setState(device, m_lamp.mode(), now, observer);
            keep(key, tile);
            continue;
        }
        auto *tile = new DeviceCell(device, m_lamp.mode(), now, observer, m_scroll->widget());
        connect(tile, &PanelTile::tapped, this, &ContentView::toggleLED);
        keep(key, tile);
        created = true;
    }
    for (const RokuTV &tv : m_televisions.list()) {
        const QString key = QStringLiteral("tv:") + tv.id;
        if (auto *tile = qobject_cast<RokuCell *>(m_tileByKey.value(key))) {
            tile->setTV(tv);
            keep(key, tile);
            continue;
        }
        auto *tile = new RokuCell(tv, m_scroll->widget());
        connect(tile, &PanelTile::tapped, this, [this, tile] { m_televisions.togglePower(tile->tv().id); });
        keep(key, tile);
        created = true;
    }
    for (const SensorReading &sensor : m_store.sensors()) {
        const QString key = QStringLiteral("sensor:") + sensor.id.toString();
        if (auto *tile = qobject_cast<SensorCell *>(m_tileByKey.value(key))) {
            tile->setReading(sensor, m_showRSSI, now);
            keep(key, tile);
            continue;
        }
        auto *tile = new SensorCell(sensor, m_showRSSI, now, m_scroll->widget());
        connect(tile, &PanelTile::tapped, this, [this, tile] { openGraph(tile->sensor()); });
        tile->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(tile, &QWidget::customContextMenuRequested, this, [this, tile](const QPoint &at) {
            QMenu *menu = sensorMenu(tile->sensor());
            menu->setAttribute(Qt::WA_DeleteOnClose);
            holdOrderWhileOpen(menu);
            menu->popup(tile->mapToGlobal(at));
        });
        keep(key, tile);
        created = true;
    }
    for (PanelTile *tile : order)
        connect(tile, &PanelTile::released, this, &ContentView::placePendingTiles, Qt::UniqueConnection);

    QList<PanelTile *> gone;
    for (PanelTile *tile : std::as_const(m_tiles)) {
        if (!order.contains(tile))
            gone.append(tile);
    }
    const bool moves = created || !gone.isEmpty() || order != m_tiles;
    m_tileByKey = byKey;
    m_pendingOrder = order;
    for (PanelTile *tile : std::as_const(gone))
        tile->hide();
    m_goneTiles += gone;
    if (moves)
        placePendingTiles();
    m_pages->setCurrentWidget(m_scroll);
}

bool ContentView::orderHeld() const
{
    // Nothing moves under a pressed tile; the order catches up on release.
    for (PanelTile *tile : std::as_const(m_tiles)) {
        if (tile->isPressed() && !m_goneTiles.contains(tile) && tile->isVisible())
            return true;
    }
    // Nor while the person aims at a tile or acts through its menu or alert:
    // the tile under the pointer must stay the one they chose. The order
    // catches up once the pointer has left and the menu or alert has closed.
    return m_pointerOverTiles || m_openHolds > 0;
}

void ContentView::holdOrderWhileOpen(QObject *menuOrAlert)
{
    ++m_openHolds;
    m_holdEnds << connect(menuOrAlert, &QObject::destroyed, this, [this] {
        --m_openHolds;
        // After the menu's chosen action has run (it may open an alert).
        QMetaObject::invokeMethod(this, &ContentView::releaseOrder, Qt::QueuedConnection);
    });
}

void ContentView::releaseOrder()
{
    // Enter and leave events do not follow the pointer while a menu holds
    // it: ask the window system where the pointer is now.
    if (WindowForward::hasWindowSystem()) {
        m_pointerOverTiles = isVisible() && m_scroll->isVisible()
            && m_scroll->rect().contains(m_scroll->mapFromGlobal(QCursor::pos()));
    }
    placePendingTiles();
}

void ContentView::placePendingTiles()
{
    if (orderHeld()) {
        // A sensor heard for the first time joins at the end, where it moves
        // no other tile; a silent one leaves its place empty for now.
        for (PanelTile *tile : std::as_const(m_pendingOrder)) {
            if (m_tiles.contains(tile))
                continue;
            const qsizetype index = m_tiles.size();
            m_grid->addWidget(tile, int(index / 2), int(index % 2));
            m_tiles.append(tile);
            tile->show();
        }
        return;
    }
    if (m_pendingOrder == m_tiles && m_goneTiles.isEmpty())
        return;
    for (PanelTile *tile : std::as_const(m_tiles))
        m_grid->removeWidget(tile);
    m_tiles = m_pendingOrder;
    for (qsizetype index = 0; index < m_tiles.size(); ++index) {
        m_grid->addWidget(m_tiles[index], int(index / 2), int(index % 2));
        m_tiles[index]->show();
    }
    // A tile may be the sender of the tap that led here: it goes later.
    for (PanelTile *tile : std::as_const(m_goneTiles)) {
        m_grid->removeWidget(tile);
        tile->deleteLater();
    }
    m_goneTiles.clear();
}

void ContentView::clearTiles()
{
    m_pendingOrder.clear();
    m_tileByKey.clear();
    for (PanelTile *tile : std::as_const(m_tiles)) {
        tile->hide();
        m_goneTiles.append(tile);
    }
    placePendingTiles();
}

QMenu *ContentView::sensorMenu(const SensorReading &sensor)
{
    auto *menu = new QMenu(this);
    const bool govee = sensor.source == SensorSource::govee;
    // The menu names the sensor it acts on.
    QAction *title = menu->addAction(PlainText::mnemonicSafe(sensor.displayName()));
    title->setEnabled(false);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Rename")), &QAction::triggered, this,
            [this, sensor] { openRename(sensor); });
    if (govee) {
        QAction *homekit = menu->addAction(QStringLiteral("HomeKit"));
        homekit->setCheckable(true);
        homekit->setChecked(sensor.homekit);
        connect(homekit, &QAction::triggered, this, [this, sensor](bool enabled) {
            m_store.setHomeKit(sensor.id, enabled);
            if (enabled)
                openPairingCode();
        });
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Graph…")), &QAction::triggered, this,
            [this, sensor] { openGraph(sensor); });
    if (govee) {
        connect(menu->addAction(QStringLiteral("Download History…")), &QAction::triggered, this,
                [this, sensor] { startHistoryDownload(sensor); });
    }
    return menu;
}

void ContentView::toggleLED()
{
    if (!m_lamp.cycle())
        tellNotSaved(QStringLiteral("The LED setting could not be saved"),
                     QStringLiteral("The strip stays as it was."));
}

void ContentView::tellNotSaved(const QString &message, const QString &informative)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, message, message, QMessageBox::Ok, this);
    alert->setInformativeText(informative);
    DialogWidth::fitTitle(*alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    holdOrderWhileOpen(alert);
    showSheet(*alert);
}

void ContentView::openGraph(const SensorReading &sensor)
{
    if (!m_database)
        return;
    if (m_graphSheet)
        m_graphSheet->close();
    m_graphSensor = sensor;
    auto *sheet = new GraphSheet(sensor.displayName(), *m_database, m_store.scheduler(), this);
    sheet->setWindowFlag(Qt::Dialog);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_graphSheet == sheet)
            m_graphSensor.reset();
    });
    m_graphSheet = sheet;
    // Beside the panel: the tiles stay in sight next to the history.
    WindowPlacement::placeBesidePanel(*sheet, *window());
    showSheet(*sheet);
}

void ContentView::openRename(const SensorReading &sensor)
{
    if (m_renameAlert)
        m_renameAlert->close();
    m_renameText = sensor.displayName();
    m_renamingSensor = sensor;
    auto *alert = new RenameSensorAlert(sensor.name, m_renameText, this, m_store.namesTakenFor(sensor));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    holdOrderWhileOpen(alert);
    alert->onSave = [this](const QString &text) {
        m_renameText = text;
        if (!m_renamingSensor)
            return QString();
        // Also for a sensor that has left the list: its entry in the
        // settings file takes the name.
        const QString failure = m_store.rename(*m_renamingSensor, text);
        if (failure.isEmpty())
            m_renamingSensor.reset();
        return failure;
    };
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (m_renameAlert == alert)
            m_renamingSensor.reset();
    });
    m_renameAlert = alert;
    showSheet(*alert);
}

QString ContentView::pairingCodeMessage() const
{
    const std::optional<QString> &code = m_store.homekitSetupCode();
    return code ? QStringLiteral("Pairing code: ") + *code : QStringLiteral("HomeKit bridge is not running.");
}

void ContentView::openPairingCode()
{
    if (m_pairingAlert)
        m_pairingAlert->close();
    m_showHomekitCode = true;
    auto *alert = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("HomeKit Pairing Code"),
                                  pairingCodeMessage(), QMessageBox::NoButton, this);
    alert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    DialogWidth::fitTitle(*alert);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    holdOrderWhileOpen(alert);
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (m_pairingAlert == alert)
            m_showHomekitCode = false;
    });
    m_pairingAlert = alert;
    showSheet(*alert);
}

void ContentView::startHistoryDownload(const SensorReading &sensor)
{
    const auto peripheral = m_store.peripherals().value(sensor.id);
    if (!peripheral)
        return;
    BLECentralDelegate *delegate = m_store.bleDelegate();
    if (!delegate || !m_database)
        return;
    if (m_downloadSheet)
        m_downloadSheet->close();
    m_downloadingSensor = sensor;
    auto *sheet = new HistoryDownloadSheet(sensor, *m_historyDownloader, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_downloadSheet == sheet)
            m_downloadingSensor.reset();
        m_historyDownloader->cancel();
    });
    m_downloadSheet = sheet;
    showSheet(*sheet);
    m_historyDownloader->start(peripheral, delegate, sensor.displayName(), *m_database);
}

void ContentView::showSheet(QDialog &sheet)
{
    // Sheets and alerts are the panel's own windows (kept above it) but not
    // modal: a modal one would block every other window of the panel (the
    // settings and graph windows the menu opens), and the window system
    // would hand their activation back to it.
    sheet.setWindowModality(Qt::NonModal);
    WindowForward::bring(sheet);
}

void ContentView::setShowRSSI(bool show)
{
    if (show == m_showRSSI)
        return;
    m_showRSSI = show;
    redraw();
}

void ContentView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_keyMonitorInstalled) {
        qApp->installEventFilter(this);
        m_keyMonitorInstalled = true;
    }
}

void ContentView::hideEvent(QHideEvent *event)
{
    m_pointerOverTiles = false;
    if (m_keyMonitorInstalled) {
        qApp->removeEventFilter(this);
        m_keyMonitorInstalled = false;
    }
    QWidget::hideEvent(event);
}

bool ContentView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        m_pointerOverTiles = event->type() == QEvent::Enter;
        if (!m_pointerOverTiles)
            placePendingTiles();
    }
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        && watched->isWidgetType()) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Platforms differ in whether a Shift event's own modifiers already
        // hold the change; for the Shift key itself the press or release says it.
        if (key->key() == Qt::Key_Shift)
            setShowRSSI(event->type() == QEvent::KeyPress);
        else if (isModifierKey(key->key()))
            setShowRSSI(key->modifiers().testFlag(Qt::ShiftModifier));
    }
    return QWidget::eventFilter(watched, event); // the event goes on
}

void ContentView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), backingColor());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 38), 0.1));
    painter.drawRect(QRectF(rect()).adjusted(0.05, 0.05, -0.05, -0.05));
}
