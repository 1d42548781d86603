#include "publishing/WebServerResponse.h"

QByteArray WebServerResponse::bytes() const
{
    const QByteArray length = QByteArray::number(body.size());
    QByteArray out;
    out.reserve(120 + contentType.size() + body.size());
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nContent-Length: ";
    out += length;
    out += "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}
