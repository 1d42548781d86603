#pragma once

#include <QString>

#include <optional>

// The television remote keys, in the order of the HomeKit remote-key values.
enum class RokuRemoteKey {
    rewind,
    fastForward,
    nextTrack,
    previousTrack,
    arrowUp,
    arrowDown,
    arrowLeft,
    arrowRight,
    select,
    back,
    exit,
    playPause,
    information,
};

// The key for a HomeKit remote-key value: 0-11 map in order and 15
// (Information) to `information`; every other value names no key.
std::optional<RokuRemoteKey> rokuRemoteKeyFromHapKey(int hapKey);

// The television's own key name, as sent in a keypress.
QString ecpName(RokuRemoteKey key);
