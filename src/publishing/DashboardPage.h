#pragma once

#include <QByteArray>
#include <QStringView>

#include <optional>

// The dashboard page served at "/" and "/index.html": one HTML document with
// its styles and scripts inline, joined from src/publishing/dashboard and built
// into the program. The bytes are static; the call is cheap and thread-safe.
QByteArray dashboardPage();

// A script the page loads from the hub itself (the charting library and its
// date adapter, from src/publishing/dashboard/vendor), by its path, for
// example "/vendor/chart.umd.min.js"; none for any other path. Static bytes,
// cheap and thread-safe like the page.
std::optional<QByteArray> dashboardScript(QStringView path);

// The content type the scripts are served with.
inline constexpr const char *dashboardScriptType = "text/javascript; charset=utf-8";
