#pragma once

#include <QString>

// Every key of the application's settings file, in one place: what each
// part of the program keeps there and under which name.
namespace SettingsKeys {

// The hub.
inline const QString homepodEnabled = QStringLiteral("homepodEnabled");
inline const QString mysaEnabled = QStringLiteral("mysaEnabled");
inline const QString ledAutoColor = QStringLiteral("ledAutoColor");
// The sun calculator's observer position (degrees).
inline const QString observerLatitude = QStringLiteral("observerLatitude");
inline const QString observerLongitude = QStringLiteral("observerLongitude");

// The thermostat cloud. Earlier installations also kept the password and the
// tokens here under their credential-store account names; they are moved.
inline const QString mysaTokenExpiry = QStringLiteral("mysaTokenExpiry");
inline const QString mysaEmail = QStringLiteral("mysaEmail");

// The web dashboard. The pins are a JSON object from a sensor's display
// name to its position on the floor plan.
inline const QString dashboardTitle = QStringLiteral("dashboardTitle");
inline const QString floorplanContentType = QStringLiteral("floorplanContentType");
inline const QString sensorPositions = QStringLiteral("sensorPositions");

// The shell.
inline const QString webServerEnabled = QStringLiteral("webServerEnabled");
inline const QString didRegisterLoginItem = QStringLiteral("didRegisterLoginItem");

// The floating panel's position memory.
inline const QString panelSavedScreenFrame = QStringLiteral("panelSavedScreenFrame");
inline const QString panelSavedDisplayID = QStringLiteral("panelSavedDisplayID");
inline const QString panelRelativeOriginX = QStringLiteral("panelRelativeOriginX");
inline const QString panelRelativeOriginY = QStringLiteral("panelRelativeOriginY");
inline const QString panelSavedWidth = QStringLiteral("panelSavedWidth");
inline const QString panelSavedHeight = QStringLiteral("panelSavedHeight");

} // namespace SettingsKeys
