/*
 * Converts between HomeKit remote-key numbers, the RokuRemoteKey enum and the key names the
 * television accepts in a keypress. A HomeKit value is first turned into an enumerator, and that
 * enumerator is then turned into its name. For example, 7 gives arrowRight and then "Right", and
 * 10 gives exit and then "Home".
 */
#include "integrations/roku/RokuRemoteKey.h"

std::optional<RokuRemoteKey> rokuRemoteKeyFromHapKey(int hapKey)
{
    // Only 0 to 11 and 15 produce a key, so the caller must handle std::nullopt for every other
    // number, negatives included.
    switch (hapKey) {
    case 0:
        return RokuRemoteKey::rewind;
    case 1:
        return RokuRemoteKey::fastForward;
    case 2:
        return RokuRemoteKey::nextTrack;
    case 3:
        return RokuRemoteKey::previousTrack;
    case 4:
        return RokuRemoteKey::arrowUp;
    case 5:
        return RokuRemoteKey::arrowDown;
    case 6:
        return RokuRemoteKey::arrowLeft;
    case 7:
        return RokuRemoteKey::arrowRight;
    case 8:
        return RokuRemoteKey::select;
    case 9:
        return RokuRemoteKey::back;
    case 10:
        return RokuRemoteKey::exit;
    case 11:
        return RokuRemoteKey::playPause;
    case 15:
        return RokuRemoteKey::information;
    default:
        return std::nullopt; // 12-14 are unassigned, 16 and up unknown
    }
}

QString ecpName(RokuRemoteKey key)
{
    // The switch has a case for every enumerator; the empty string after it is reached only for a
    // value cast from outside the enum.
    switch (key) {
    case RokuRemoteKey::rewind:
        return QStringLiteral("Rev");
    case RokuRemoteKey::fastForward:
        return QStringLiteral("Fwd");
    // The track keys send the same names as the left and right arrows, so the television cannot
    // tell them apart.
    case RokuRemoteKey::nextTrack:
        return QStringLiteral("Right");
    case RokuRemoteKey::previousTrack:
        return QStringLiteral("Left");
    case RokuRemoteKey::arrowUp:
        return QStringLiteral("Up");
    case RokuRemoteKey::arrowDown:
        return QStringLiteral("Down");
    case RokuRemoteKey::arrowLeft:
        return QStringLiteral("Left");
    case RokuRemoteKey::arrowRight:
        return QStringLiteral("Right");
    case RokuRemoteKey::select:
        return QStringLiteral("Select");
    case RokuRemoteKey::back:
        return QStringLiteral("Back");
    case RokuRemoteKey::exit:
        return QStringLiteral("Home");
    case RokuRemoteKey::playPause:
        return QStringLiteral("Play");
    case RokuRemoteKey::information:
        return QStringLiteral("Info");
    }
    return {};
}
