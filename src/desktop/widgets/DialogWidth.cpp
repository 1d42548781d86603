#include "desktop/widgets/DialogWidth.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace {
// Room for the frame's icon and its three buttons, and the frame's bold
// title face: generous rather than exact, as no window manager tells it.
constexpr int kFrameRoom = 140;
constexpr double kBoldTitleFactor = 1.15;
} // namespace

int DialogWidth::forTitle(const QWidget &dialog)
{
    return int(dialog.fontMetrics().horizontalAdvance(dialog.windowTitle()) * kBoldTitleFactor) + kFrameRoom;
}

void DialogWidth::fitTitle(QMessageBox &box)
{
    // A message box ignores its minimum width; a spacer in its own grid
    // is what widens it.
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!grid)
        return;
    grid->addItem(new QSpacerItem(forTitle(box), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}
