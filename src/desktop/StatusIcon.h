#pragma once

#include <QIcon>

// The status item's image: a thermometer, drawn for light and dark trays alike.
namespace StatusIcon {
QIcon thermometer();
}
