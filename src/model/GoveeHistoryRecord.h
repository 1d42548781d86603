#pragma once

#include <QDateTime>
#include <QList>

// One reading downloaded from a thermo-hygrometer's on-board history.
struct GoveeHistoryRecord
{
    QDateTime timestamp;
    double tempF = 0; // degrees Fahrenheit
    double humidity = 0; // percent

    bool operator==(const GoveeHistoryRecord &) const = default;
};

using GoveeHistoryRecords = QList<GoveeHistoryRecord>;
