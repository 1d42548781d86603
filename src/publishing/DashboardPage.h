#pragma once

#include <QByteArray>

// The dashboard page served at "/" and "/index.html": one HTML document with
// its styles and scripts inline, joined from src/publishing/dashboard and built
// into the program. The bytes are static; the call is cheap and thread-safe.
QByteArray dashboardPage();
