#pragma once

#include "model/SensorDatabase.h"
#include "platform/Scheduler.h"

#include <QStringList>
#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class ContentUnavailableView;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class TimeRangePicker;

// What the two history graph views share: the range picker, the "No Data"
// placeholder, and when they reload: when shown, after every change of the
// range, and every 60 seconds while shown.
//
// A year of minute readings takes the database up to a second to read, so
// the history is never read on the main thread: each reload reads on the
// view's own worker and hands its result back to the main thread, where only
// the latest request's result is applied (an older one still running is
// dropped when it arrives), and nothing is applied once the view is gone.
class GraphWindowBase : public QWidget
{
    Q_OBJECT
public:
    using TimeRange = SensorDatabase::TimeRange;
    // What one read brings: the series, and for the views that colour
    // sensors every name of the history.
    struct Read
    {
        SensorDatabase::SeriesPair series;
        QStringList historyNames;
    };

    ~GraphWindowBase() override;

    TimeRange range() const { return m_range; }
    // Chooses a range as the picker does.
    void chooseRange(TimeRange range);
    // Starts a read of the current range, as the 60-second tick does.
    void reloadNow();

    TimeRangePicker *picker() const { return m_picker; }
    bool showsPlaceholder() const;
    ContentUnavailableView *placeholder() const { return m_placeholder; }
    QScrollArea *cardScroll() const { return m_scroll; }

    // True while a read has been asked for and its result not yet applied or dropped.
    bool reading() const { return m_appliedRead != m_latestRead; }
    // Blocks until no read is running on the worker (tests and benchmarks;
    // the result still arrives through the main thread's queue).
    void waitForWorker();

    static constexpr std::chrono::seconds reloadInterval{60};

signals:
    // The result of the latest read replaced the series and the view was redrawn.
    void seriesApplied();

protected:
    GraphWindowBase(SensorDatabase &database, Scheduler &scheduler, QWidget *parent);

    // The read for `range`, built on the main thread and run on the worker:
    // it may touch only the database and what it captured by value.
    virtual std::function<Read()> reader(TimeRange range) const = 0;
    // Takes a read's series and redraws (main thread).
    virtual void apply(Read read) = 0;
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
    void startRead();

    SensorDatabase &m_database;
    Scheduler &m_scheduler;
    TimeRange m_range = TimeRange::day;
    QVBoxLayout *m_column = nullptr;
    TimeRangePicker *m_picker = nullptr;
    QStackedWidget *m_pages = nullptr;
    ContentUnavailableView *m_placeholder = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_cardColumn = nullptr;
    std::unique_ptr<ScheduledTimer> m_timer;
    QDateTime m_lastReadStart;

    // Requests are numbered; the worker skips one that a newer request has
    // overtaken before it started, and the main thread applies only the newest.
    quint64 m_latestRead = 0;
    quint64 m_appliedRead = 0;
    std::shared_ptr<std::atomic<quint64>> m_newestRequest = std::make_shared<std::atomic<quint64>>(0);
    // One reader thread: the database serialises reads anyway, and a queued
    // stale request is skipped rather than run.
    QThreadPool m_worker;
};
