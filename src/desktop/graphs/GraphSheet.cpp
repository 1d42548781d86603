#include "desktop/graphs/GraphSheet.h"

#include "desktop/graphs/GraphWindow.h"
#include "desktop/widgets/PlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Builds a dialog with a bar above a GraphWindow. The bar has Close at the left and the sensor
// name in bold, centred between two equal stretches. The graph below takes all spare height.
GraphSheet::GraphSheet(const QString &sensorName, SensorDatabase &database, Scheduler &scheduler,
                       QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(PlainText::windowTitle(sensorName));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 0);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    // Not auto-default, so the button does not become the default when focused; both Close and
    // Escape end in reject.
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    bar->addWidget(m_close);
    bar->addStretch(1);
    auto *title = new QLabel(sensorName, this);
    // Plain text, so a name containing markup characters shows literally.
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    bar->addWidget(title);
    bar->addStretch(1);
    column->addLayout(bar);

    m_graph = new GraphWindow(sensorName, database, scheduler, this);
    // Stretch factor 1 gives the graph all the height left below the bar.
    column->addWidget(m_graph, 1);
}
