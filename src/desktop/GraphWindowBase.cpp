/*
 * Builds the shared frame of the graph views: a column that subclasses fill with the range picker,
 * and a page stack that switches between the "No Data" placeholder and a scrolling card column.
 * Reloads go through the scheduler. startReloadTask posts one guarded by a generation counter, a
 * new range choice redraws and then reloads, and showing starts a repeating timer.
 */
#include "desktop/GraphWindowBase.h"

#include "desktop/ContentUnavailableView.h"
#include "desktop/TimeRangePicker.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
constexpr int kStandardPadding = 16;
}

GraphWindowBase::GraphWindowBase(SensorDatabase &database, Scheduler &scheduler, QWidget *parent)
    : QWidget(parent), m_database(database), m_scheduler(scheduler)
{
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    m_picker = new TimeRangePicker(m_range, this);
    connect(m_picker, &TimeRangePicker::chosen, this, &GraphWindowBase::chooseRange);

    m_pages = new QStackedWidget(this);
    m_placeholder = new ContentUnavailableView(QStringLiteral("No Data"), QStringLiteral("chart.line.downtrend.xyaxis"),
                                               QStringLiteral("No readings recorded for this time range yet."),
                                               m_pages);
    m_pages->addWidget(m_placeholder);

    m_scroll = new QScrollArea(m_pages);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *cards = new QWidget(m_scroll);
    m_cardColumn = new QVBoxLayout(cards);
    m_cardColumn->setSpacing(16);
    m_cardColumn->setContentsMargins(kStandardPadding, kStandardPadding, kStandardPadding, kStandardPadding);
    m_scroll->setWidget(cards);
    m_pages->addWidget(m_scroll);
    // The placeholder stays in front until a subclass calls showCards(true).
    m_pages->setCurrentWidget(m_placeholder);
}

// The constructor adds neither picker nor pages to the column; the order in which a subclass calls
// addPicker and addContent sets their vertical order.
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
    // The segment is checked even when the range is unchanged, so a programmatic choice keeps the
    // picker in step.
    if (QAbstractButton *segment = m_picker->segment(range))
        segment->setChecked(true);
    if (changed) {
        redraw();
        startReloadTask();
    }
}

bool GraphWindowBase::showsPlaceholder() const
{
    return m_pages->currentWidget() == m_placeholder;
}

void GraphWindowBase::showCards(bool cards)
{
    m_pages->setCurrentWidget(cards ? static_cast<QWidget *>(m_scroll) : m_placeholder);
}

void GraphWindowBase::startReloadTask()
{
    // Each start bumps the shared counter. A posted task runs only if its number is still the
    // latest, the counter still exists and the widget is alive, so of two quick range changes only
    // the second reloads.
    const quint64 generation = ++*m_taskGeneration;
    std::weak_ptr<quint64> current = m_taskGeneration;
    QPointer<GraphWindowBase> self(this);
    m_scheduler.post([self, current, generation] {
        const auto latest = current.lock();
        if (!self || !latest || *latest != generation)
            return;
        self->reload();
    });
}

void GraphWindowBase::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        startReloadTask();
    }
    if (!m_timer) {
        QPointer<GraphWindowBase> self(this);
        // Periodic reloads call reload directly and do not bump the generation.
        m_timer = m_scheduler.schedule(reloadInterval, true, [self] {
            if (self)
                self->reload();
        });
    }
}

void GraphWindowBase::hideEvent(QHideEvent *event)
{
    // Drops the timer so the next show creates a new one.
    m_timer.reset();
    QWidget::hideEvent(event);
}
