/*
 * Builds External Control Protocol URLs, a proxy-free network access manager and a strict UTF-8
 * decoder, and provides the one request routine the television code sends through. send issues the
 * request and arms a timer and a size watch, either of which can abort it. It then turns the
 * finished reply into an Answer for the callback. The timer, the size watch and the finishing
 * lambda share one flag that records why the request was given up. An abort they caused is
 * therefore reported as a timeout or an oversized answer, not as the reply's own error text.
 */
#include "integrations/roku/RokuHttp.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

namespace RokuHttp {

QUrl ecpUrl(const QString &host, quint16 port, const QString &path)
{
    // An empty host gives the empty QUrl, which is invalid, like every other failure of this
    // function.
    if (host.isEmpty())
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // StrictMode makes a malformed host leave the URL invalid, which the check below catches; a
    // bare IPv6 address such as ::1 is stored as is, and QUrl adds the brackets when the URL is
    // written out.
    url.setHost(host, QUrl::StrictMode);
    url.setPort(port);
    url.setPath(path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return url;
}

QNetworkAccessManager *makeNetwork(QObject *parent)
{
    auto *network = new QNetworkAccessManager(parent);
    network->setProxy(QNetworkProxy::NoProxy);
    return network;
}

QString decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // Invalid input and empty input both give empty text, so callers cannot tell them apart.
    if (decoder.hasError())
        return {};
    return text;
}

void send(QNetworkAccessManager &network, const QByteArray &verb, const QUrl &url,
          std::chrono::milliseconds timeout, QObject *context, std::function<void(const Answer &)> done)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    QNetworkReply *reply =
        verb == "GET" ? network.get(request) : network.sendCustomRequest(request, verb, QByteArray());

    enum class GaveUp { no, timedOut, tooLarge };
    // Shared by the timer, progress and finish lambdas, so the reason for an abort outlives
    // whichever of them set it.
    auto gaveUp = std::make_shared<GaveUp>(GaveUp::no);

    // Parented to the reply, the timer is destroyed with it, so a reply that finishes first leaves
    // no timer running.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, gaveUp] {
        *gaveUp = GaveUp::timedOut;
        reply->abort();
    });
    timer->start(timeout);

    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, gaveUp](qint64 received, qint64) {
                         // Once the received count passes maxAnswerBytes (1,048,576 bytes) the
                         // download is aborted; the check against no keeps a later progress signal
                         // from repeating the abort.
                         if (received > maxAnswerBytes && *gaveUp == GaveUp::no) {
                             *gaveUp = GaveUp::tooLarge;
                             reply->abort();
                         }
                     });

    // deleteLater is deferred to the event loop, so the reply is still valid in the finishing
    // lambda connected next.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    // With context as the receiver, the lambda is never run once context is destroyed, so done is
    // then never called.
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, gaveUp, done = std::move(done)] {
        Answer answer;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*gaveUp == GaveUp::timedOut) {
            answer.error = QStringLiteral("The request timed out.");
        } else if (*gaveUp == GaveUp::tooLarge) {
            answer.error = QStringLiteral("The answer is too large.");
        } else if (status.isValid()) {
            // An HTTP error status is still an answer.
            answer.answered = true;
            answer.status = status.toInt();
            answer.body = reply->readAll();
        } else {
            answer.error = reply->errorString();
        }
        done(answer);
    });
}

} // namespace RokuHttp
