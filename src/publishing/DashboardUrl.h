#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// The address a person types into a browser to reach the dashboard.
namespace DashboardUrl {

// A server bound to one address is named by it. One bound to every address
// is named by the machine's first address that another device on the network
// can reach (IPv4 before IPv6, as a phone is likelier to have it), or
// "localhost" when the machine has none.
QString forListener(const QHostAddress &bound, quint16 port, const QList<QHostAddress> &machineAddresses);

// The addresses of this machine's interfaces that are up, loopback excluded.
QList<QHostAddress> machineAddresses();

} // namespace DashboardUrl
