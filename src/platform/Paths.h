#pragma once

#include <QString>

// Where the program keeps its files.
namespace Paths {

// $XDG_DATA_HOME/Mirovane (devices.json, sensor_history.sqlite, hap.json).
QString appSupportDir();
// The user's documents folder ($HOME/Documents), home of the floor-plan image.
QString documentsDir();
// appSupportDir()/name, creating the folder when it is missing.
QString appSupportFile(const QString &name);

} // namespace Paths
