#pragma once

#include <QString>

#include <functional>

// Where a diagnostic line comes from; each area prints as the bracketed tag
// that begins its lines ("[DB]", "[HomeKit]", ...). `Untagged` is for the few
// lines whose wording is fixed without a tag (the accessory library's own).
enum class LogArea {
    Untagged,
    Bluetooth, // [BLE]
    Bonjour, // [Bonjour]
    Devices, // [Devices]
    History, // [DB]
    HomeKit, // [HomeKit]
    HomePod, // [HomePod]
    LedStrip, // [LED]
    Login, // [Login]
    Mysa, // [Mysa]
    Program, // [Kestrune]
    Roku, // [Roku]
    Settings, // [Settings]
    Web, // [Web]
};

// The program's diagnostic lines: one line per call on standard output,
// flushed at once, each line whole even when several threads write together.
// Lines begin with their area's tag; there are no levels.
namespace Diagnostics {

// The tag an area's lines begin with, brackets included ("" for Untagged).
QString tag(LogArea area);

// Writes "<tag> <message>" (the message alone when untagged).
void log(LogArea area, const QString &message);

// Tests route the lines elsewhere; an empty sink restores standard output.
// Returns the sink that was in place.
using Sink = std::function<void(const QString &line)>;
Sink setSink(Sink sink);

} // namespace Diagnostics
