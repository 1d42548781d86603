#pragma once

#include "platform/Preferences.h"

#include <QString>

// Stores a switch's choice under `key`. A write that fails but leaves the
// file holding the value already (or reading as false for false) still
// stores the choice; otherwise a line says why and the answer is false.
[[nodiscard]] inline bool storeChoice(Preferences &preferences, const QString &key, bool value)
{
    return preferences.setValue(key, value)
        || (preferences.contains(key) ? preferences.boolValue(key) : false) == value;
}
