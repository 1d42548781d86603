#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

// A service advertised over DNS-SD (Bonjour). Destroying it withdraws it.
class BonjourPublication
{
public:
    using TxtRecord = QList<QPair<QByteArray, QByteArray>>;

    virtual ~BonjourPublication() = default;
    // Replaces the TXT record of the published service. Safe from any thread.
    virtual void updateTxt(const TxtRecord &txt) = 0;
};

// Publishes services on the local network.
class Bonjour
{
public:
    struct Service
    {
        QString name;
        QString type; // "_hap._tcp."
        QString domain; // "local."
        quint16 port = 0;
        BonjourPublication::TxtRecord txt;
    };
    // Called with the new name when the service had to take another name
    // (a name conflict on the network); on any thread, it must not block.
    using RenameHandler = std::function<void(const QString &newName)>;

    virtual ~Bonjour() = default;
    virtual std::unique_ptr<BonjourPublication> publish(const Service &service, RenameHandler onRenamed) = 0;
};
