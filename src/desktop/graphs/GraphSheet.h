#pragma once

#include "platform/Scheduler.h"

#include <QDialog>

class GraphWindow;
class QPushButton;
class SensorDatabase;

// The sheet that shows one sensor's history graph: a bar with a "Close"
// button in the cancellation place above the graph, titled with the
// sensor's display name.
class GraphSheet : public QDialog
{
    Q_OBJECT
public:
    GraphSheet(const QString &sensorName, SensorDatabase &database, Scheduler &scheduler,
               QWidget *parent = nullptr);

    GraphWindow *graph() const { return m_graph; }
    QPushButton *closeButton() const { return m_close; }

private:
    GraphWindow *m_graph = nullptr;
    QPushButton *m_close = nullptr;
};
