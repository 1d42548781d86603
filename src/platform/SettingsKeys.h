#pragma once

#include <QString>

#include <variant>

// Every key of the application's settings file, in one place: what each
// part of the program keeps there, under which name, and what it reads as
// while the file has none. The names are stored data: users' files hold them.
namespace SettingsKeys {

// One key and its default. A key without a default (std::monostate) is
// either there or not: its absence says nothing was stored.
template <typename T = std::monostate>
struct Key
{
    QString name;
    T defaultValue{};

    // Preferences take the name.
    operator const QString &() const { return name; }
};

// The hub.
inline const Key<bool> homepodEnabled{QStringLiteral("homepodEnabled"), false};
inline const Key<bool> mysaEnabled{QStringLiteral("mysaEnabled"), false};
inline const Key<bool> ledAutoColor{QStringLiteral("ledAutoColor"), false};
// The sun calculator's observer position (degrees). A value that is not a
// number within range reads as the default too.
inline const Key<double> observerLatitude{QStringLiteral("observerLatitude"), 42.33};
inline const Key<double> observerLongitude{QStringLiteral("observerLongitude"), -83.05};

// The thermostat cloud.
inline const Key<QString> mysaEmail{QStringLiteral("mysaEmail"), QString()};
inline const Key<> mysaTokenExpiry{QStringLiteral("mysaTokenExpiry")};
// Earlier installations also kept the password and the tokens here, under
// the names they now have in the credential store; they are moved there
// when read.
inline const Key<> mysaPassword{QStringLiteral("mysaPassword")};
inline const Key<> mysaIdToken{QStringLiteral("mysaIdToken")};
inline const Key<> mysaRefreshToken{QStringLiteral("mysaRefreshToken")};

// The web dashboard. An empty title reads as the default. The pins are a
// JSON object from a sensor's display name to its position on the floor
// plan. A floor plan's stored type that is not an image type reads as the
// default, as does one sent that way.
inline const Key<QString> dashboardTitle{QStringLiteral("dashboardTitle"), QStringLiteral("Kestrune")};
inline const Key<QString> floorplanContentType{QStringLiteral("floorplanContentType"),
                                               QStringLiteral("image/jpeg")};
inline const Key<QString> sensorPositions{QStringLiteral("sensorPositions"), QStringLiteral("{}")};

// The shell.
inline const Key<bool> webServerEnabled{QStringLiteral("webServerEnabled"), false};
inline const Key<bool> didRegisterLoginItem{QStringLiteral("didRegisterLoginItem"), false};

// The floating panel's position memory.
inline const Key<> panelSavedScreenFrame{QStringLiteral("panelSavedScreenFrame")};
inline const Key<> panelSavedDisplayID{QStringLiteral("panelSavedDisplayID")};
inline const Key<> panelRelativeOriginX{QStringLiteral("panelRelativeOriginX")};
inline const Key<> panelRelativeOriginY{QStringLiteral("panelRelativeOriginY")};
inline const Key<> panelSavedWidth{QStringLiteral("panelSavedWidth")};
inline const Key<> panelSavedHeight{QStringLiteral("panelSavedHeight")};

} // namespace SettingsKeys
