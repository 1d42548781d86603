/*
 * Builds a row of checkable buttons, one per TimeRange, in an exclusive QButtonGroup. A click
 * stores the range and emits chosen, even when that segment was already checked.
 */
#include "desktop/graphs/TimeRangePicker.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

TimeRangePicker::TimeRangePicker(TimeRange initial, QWidget *parent)
    : QWidget(parent)
    , m_range(initial)
{
    setAccessibleName(QStringLiteral("Range"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    for (TimeRange range : TimeRanges::all()) {
        auto *segment = new QToolButton(this);
        segment->setText(TimeRanges::label(range));
        segment->setCheckable(true);
        segment->setChecked(range == initial);
        segment->setAutoRaise(false);
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The button id is the range as an int; the click handler and segment() convert it back.
        m_group->addButton(segment, int(range));
        row->addWidget(segment);
    }
    // idClicked fires on every click, not only on a change of selection.
    connect(m_group, &QButtonGroup::idClicked, this, [this](int id) {
        m_range = TimeRange(id);
        emit chosen(m_range);
    });
}

QAbstractButton *TimeRangePicker::segment(TimeRange range) const
{
    return m_group->button(int(range));
}
