#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QObject;

// The plain-HTTP requests of the television's External Control Protocol.
namespace RokuHttp {

struct Answer
{
    bool answered = false; // false: no HTTP answer arrived (refused, timed out, ...)
    int status = 0; // the HTTP status when answered
    QByteArray body;
    QString error; // the user-readable description when not answered
};

// "http://" + host + ":" + port + path, built from the host alone (an IPv6
// host in brackets); an invalid URL when the host cannot form one.
QUrl ecpUrl(const QString &host, quint16 port, const QString &path);

// The text of `bytes` when they are valid UTF-8, else empty text.
QString decodeUtf8(const QByteArray &bytes);

// A network access manager for the televisions: they are on the local
// network, so it never goes through a proxy.
QNetworkAccessManager *makeNetwork(QObject *parent);

// Answers larger than this are given up as a failure.
inline constexpr qint64 maxAnswerBytes = 1 << 20;

// Sends one request with an empty body and calls `done` once on the main
// thread, unless `context` is destroyed first. The whole request, answer
// included, is given up after `timeout`.
void send(QNetworkAccessManager &network, const QByteArray &verb, const QUrl &url,
          std::chrono::milliseconds timeout, QObject *context, std::function<void(const Answer &)> done);

} // namespace RokuHttp
