#pragma once

#include "model/SensorDatabase.h"
#include "platform/Scheduler.h"

#include <QWidget>

#include <memory>

class ContentUnavailableView;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class TimeRangePicker;

// What the two history graph views share: the range picker, the "No Data"
// placeholder, and when they reload: once when first shown, after every
// change of the range, and every 60 seconds while shown. A reload runs as a
// main-thread task; a newer start replaces one still pending.
class GraphWindowBase : public QWidget
{
    Q_OBJECT
public:
    using TimeRange = SensorDatabase::TimeRange;

    TimeRange range() const { return m_range; }
    // Chooses a range as the picker does.
    void chooseRange(TimeRange range);

    TimeRangePicker *picker() const { return m_picker; }
    bool showsPlaceholder() const;
    ContentUnavailableView *placeholder() const { return m_placeholder; }

    static constexpr std::chrono::seconds reloadInterval{60};

protected:
    GraphWindowBase(SensorDatabase &database, Scheduler &scheduler, QWidget *parent);

    // Reads the series for the current range and redraws.
    virtual void reload() = 0;
    // Redraws from the series already loaded (after a change of the range).
    virtual void redraw() = 0;

    SensorDatabase &database() const { return m_database; }
    Scheduler &scheduler() const { return m_scheduler; }
    QVBoxLayout *column() const { return m_column; }
    // The vertical scroll column that holds the cards.
    QVBoxLayout *cardColumn() const { return m_cardColumn; }
    void showCards(bool cards);
    // Puts the picker into the column with the given margins.
    void addPicker(const QMargins &margins);
    void addContent();

    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void startReloadTask();

    SensorDatabase &m_database;
    Scheduler &m_scheduler;
    TimeRange m_range = TimeRange::day;
    QVBoxLayout *m_column = nullptr;
    TimeRangePicker *m_picker = nullptr;
    QStackedWidget *m_pages = nullptr;
    ContentUnavailableView *m_placeholder = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_cardColumn = nullptr;
    bool m_shownOnce = false;
    std::shared_ptr<quint64> m_taskGeneration = std::make_shared<quint64>(0);
    std::unique_ptr<ScheduledTimer> m_timer;
};
