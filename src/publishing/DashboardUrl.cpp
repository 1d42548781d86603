/*
 * Builds the address a browser should use to reach the dashboard server. `forListener` names a
 * server bound to one address by that address; for one bound to a wildcard address, it uses the
 * first address in `machineAddresses` of an allowed family that other devices can reach, and falls
 * back to "localhost". `machineAddresses` supplies that list from interfaces that are up, running
 * and not loopback.
 */
#include "publishing/DashboardUrl.h"

#include <QNetworkInterface>

namespace {

// Link-local addresses need a zone a browser on another device cannot know.
bool reachableFromOthers(const QHostAddress &address)
{
    return !address.isNull() && !address.isLoopback() && !address.isLinkLocal() && !address.isMulticast()
        && !address.isBroadcast();
}

QString hostText(const QHostAddress &address)
{
    // IPv6 text contains colons, so it is bracketed to keep the ":port" that follows from being
    // read as part of the address.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return u'[' + address.toString() + u']';
    return address.toString();
}

bool listensOnEveryAddress(const QHostAddress &bound)
{
    return bound == QHostAddress::Any || bound == QHostAddress::AnyIPv4 || bound == QHostAddress::AnyIPv6;
}

} // namespace

namespace DashboardUrl {

QString forListener(const QHostAddress &bound, quint16 port, const QList<QHostAddress> &machineAddresses)
{
    QString host;
    if (!listensOnEveryAddress(bound)) {
        host = hostText(bound);
    } else {
        auto first = [&](QAbstractSocket::NetworkLayerProtocol protocol) {
            for (const QHostAddress &address : machineAddresses) {
                if (address.protocol() == protocol && reachableFromOthers(address))
                    return hostText(address);
            }
            return QString();
        };
        // AnyIPv4 searches only IPv4, AnyIPv6 only IPv6, and Any tries IPv4 first, then IPv6.
        if (bound != QHostAddress::AnyIPv6)
            host = first(QAbstractSocket::IPv4Protocol);
        if (host.isEmpty() && bound != QHostAddress::AnyIPv4)
            host = first(QAbstractSocket::IPv6Protocol);
        if (host.isEmpty())
            host = QStringLiteral("localhost");
    }
    return QStringLiteral("http://%1:%2/").arg(host).arg(port);
}

QList<QHostAddress> machineAddresses()
{
    QList<QHostAddress> addresses;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        // Link-local and other unreachable addresses on the kept interfaces still get in here;
        // `forListener` filters them out.
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries())
            addresses.append(entry.ip());
    }
    return addresses;
}

} // namespace DashboardUrl
