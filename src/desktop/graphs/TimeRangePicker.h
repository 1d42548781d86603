#pragma once

#include "model/HistorySeries.h"

#include <QHash>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;

// A segmented picker labelled "Range": one segment per time range, in
// declaration order, each showing the range's label.
class TimeRangePicker : public QWidget
{
    Q_OBJECT
public:
    using TimeRange = ::TimeRange;

    explicit TimeRangePicker(TimeRange initial, QWidget *parent = nullptr);

    TimeRange range() const { return m_range; }
    QAbstractButton *segment(TimeRange range) const;

signals:
    // The user chose a segment (also the one already chosen).
    void chosen(TimeRange range);

private:
    TimeRange m_range;
    QButtonGroup *m_group = nullptr;
};
