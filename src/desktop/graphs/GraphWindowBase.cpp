/*
 * Base for the history views. It stacks a range picker over either the "No Data" placeholder or a
 * scrolling card column. startRead numbers each request, runs the subclass's reader on a
 * one-thread pool, and posts the result back through the scheduler. There only the latest request
 * is applied and seriesApplied is emitted. showEvent and hideEvent create and drop the repeating
 * reload timer; chooseRange redraws from the loaded series, then reloads. Subclasses place the
 * widgets by calling addPicker and addContent.
 */
#include "desktop/graphs/GraphWindowBase.h"

#include "desktop/graphs/TimeRangePicker.h"
#include "desktop/panel/ContentUnavailableView.h"
#include "desktop/widgets/CardScrollArea.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
constexpr int kStandardPadding = 16;
}

GraphWindowBase::GraphWindowBase(SensorDatabase &database, Scheduler &scheduler, QWidget *parent)
    : QWidget(parent)
    , m_database(database)
    , m_scheduler(scheduler)
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    m_picker = new TimeRangePicker(m_range, this);
    connect(m_picker, &TimeRangePicker::chosen, this, &GraphWindowBase::chooseRange);

    m_pages = new QStackedWidget(this);
    m_placeholder =
        new ContentUnavailableView(QStringLiteral("No Data"), QStringLiteral("chart.line.downtrend.xyaxis"),
                                   QStringLiteral("No readings recorded for this time range yet."), m_pages);
    m_pages->addWidget(m_placeholder);

    m_scroll = newCardScrollArea(m_pages);
    auto *cards = new QWidget(m_scroll);
    m_cardColumn = new QVBoxLayout(cards);
    m_cardColumn->setSpacing(16);
    m_cardColumn->setContentsMargins(kStandardPadding, kStandardPadding, kStandardPadding, kStandardPadding);
    m_scroll->setWidget(cards);
    m_pages->addWidget(m_scroll);
    // The placeholder shows first, until a subclass calls showCards(true).
    m_pages->setCurrentWidget(m_placeholder);

    m_worker.setMaxThreadCount(1);
    m_worker.setObjectName(QStringLiteral("graph reads"));
}

void GraphWindowBase::addPicker(const QMargins &margins)
{
    auto *holder = new QWidget(this);
    auto *box = new QVBoxLayout(holder);
    box->setContentsMargins(margins);
    box->addWidget(m_picker);
    m_column->addWidget(holder);
}

void GraphWindowBase::addContent()
{
    m_column->addWidget(m_pages, 1);
}

void GraphWindowBase::chooseRange(TimeRange range)
{
    const bool changed = range != m_range;
    m_range = range;
    // The segment is checked even when the range is unchanged, so the picker always matches
    // m_range.
    if (QAbstractButton *segment = m_picker->segment(range))
        segment->setChecked(true);
    if (changed) {
        // Redraws right away from the series already held, with the new range, before the new read
        // arrives.
        redraw();
        startRead();
    }
}

void GraphWindowBase::reloadNow()
{
    startRead();
}

bool GraphWindowBase::showsPlaceholder() const
{
    return m_pages->currentWidget() == m_placeholder;
}

void GraphWindowBase::showCards(bool cards)
{
    m_pages->setCurrentWidget(cards ? static_cast<QWidget *>(m_scroll) : m_placeholder);
}

void GraphWindowBase::startRead()
{
    const quint64 request = ++m_latestRead;
    // The counter is shared with the task, so the task can still read it if the view is destroyed
    // first.
    m_newestRequest->store(request);
    m_lastReadStart = m_scheduler.now();
    // The reader is built here on the main thread; only its result crosses back.
    std::function<Read()> read = reader(m_range);
    QPointer<GraphWindowBase> self(this);
    Scheduler *scheduler = &m_scheduler;
    std::shared_ptr<std::atomic<quint64>> newest = m_newestRequest;
    m_worker.start([self, scheduler, newest, request, read = std::move(read)] {
        // If requests 3 and 4 are both queued, 3 finds newest at 4 when it starts and returns
        // without reading.
        if (newest->load() != request)
            return; // overtaken while queued
        auto series = std::make_shared<Read>(read());
        scheduler->post([self, request, series] {
            // Drops the result when the view is gone (the QPointer is null) or a newer request was
            // made after this one began reading.
            if (!self || request != self->m_latestRead)
                return;
            self->m_appliedRead = request;
            self->apply(std::move(*series));
            emit self->seriesApplied();
        });
    });
}

void GraphWindowBase::waitForWorker()
{
    m_worker.waitForDone();
}

GraphWindowBase::~GraphWindowBase()
{
    // The worker reads the database, which outlives this view; it is joined
    // here so no read runs on after its owner is gone.
    m_newestRequest->store(0);
    m_worker.clear();
    m_worker.waitForDone();
}

void GraphWindowBase::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A timer means the view was shown again without a hide in between. With the 60-second
    // interval, a last read 30 s ago causes no read on show, while one 90 s ago reads now.
    if (m_timer)
        return;
    // Shown for the first time, or again after long enough hidden that the
    // series are older than one tick.
    if (!m_lastReadStart.isValid()
        || m_lastReadStart.msecsTo(m_scheduler.now()) >= qint64(reloadInterval.count()) * 1000)
        startRead();
    QPointer<GraphWindowBase> self(this);
    // A repeating timer; the QPointer keeps a tick from reaching a destroyed view.
    m_timer = m_scheduler.schedulePrecisely(reloadInterval, true, [self] {
        if (self)
            self->startRead();
    });
}

void GraphWindowBase::hideEvent(QHideEvent *event)
{
    // m_lastReadStart survives the hide, so the next show can judge whether the series are stale
    // before creating a new timer.
    m_timer.reset();
    QWidget::hideEvent(event);
}
