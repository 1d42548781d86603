#pragma once

#include <QByteArray>

// One answer of the web server. Every answer closes its connection, so the
// head always says so.
struct WebServerResponse
{
    QByteArray status;      // for example "200 OK"
    QByteArray contentType; // for example "application/json"
    QByteArray body;

    static WebServerResponse json(QByteArray body) { return {"200 OK", "application/json", std::move(body)}; }
    static WebServerResponse plain(const char *status, const char *body)
    {
        return {status, "text/plain", body};
    }

    // The head lines followed by the body, as sent on the wire.
    QByteArray bytes() const;
};
