#pragma once

#include <QString>

#include <functional>

// The program's diagnostic lines: one line per call on standard output,
// flushed at once, each line whole even when several threads write together.
// Lines begin with a bracketed area tag such as "[DB]"; there are no levels.
namespace Diagnostics {

void log(const QString &line);

// Tests route the lines elsewhere; an empty sink restores standard output.
// Returns the sink that was in place.
using Sink = std::function<void(const QString &line)>;
Sink setSink(Sink sink);

} // namespace Diagnostics
