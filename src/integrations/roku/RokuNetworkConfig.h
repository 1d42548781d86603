#pragma once

#include <QString>

#include <chrono>

// Where and how long the television code talks on the network. Production
// uses the defaults; tests point the search and the control port at loopback.
struct RokuNetworkConfig
{
    // The SSDP search goes to this IPv4 group and port.
    QString ssdpGroup = QStringLiteral("239.255.255.250");
    quint16 ssdpPort = 1900;
    // Answers are collected until this long after the search was sent...
    std::chrono::milliseconds searchDeadline{4000};
    // ...or until this many datagrams have arrived.
    int maxSearchAnswers = 128;

    // The television's External Control Protocol port.
    quint16 ecpPort = 8060;
    // Every control request is given up after this long.
    std::chrono::milliseconds requestTimeout{5000};
};
