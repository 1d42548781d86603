#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>
#include <QString>

#include "fakes/Waiting.h"

#include <signal.h>

// Locks the login collection of the throw-away GNOME keyring that
// with-keyring starts, as a screen lock or the user would, and unlocks it
// again when it goes. While locked, the Secret Service refuses to hand out
// or change its entries.
class KeyringLock
{
public:
    KeyringLock() { m_locked = lock(); }
    ~KeyringLock() { unlock(); }
    KeyringLock(const KeyringLock &) = delete;
    KeyringLock &operator=(const KeyringLock &) = delete;

    bool locked() const { return m_locked; }

    // Unlocks without a prompt through gnome-keyring's own interface, with
    // the password with-keyring gave the collection.
    static bool unlock()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QDBusMessage open = QDBusMessage::createMethodCall(service(), root(), serviceInterface(),
                                                           QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        const QDBusMessage opened = bus.call(open);
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2)
            return false;
        const auto session = opened.arguments().at(1).value<QDBusObjectPath>();

        QDBusArgument secret;
        secret.beginStructure();
        secret << session << QByteArray() << QByteArray("throwaway") << QStringLiteral("text/plain");
        secret.endStructure();
        QDBusMessage unlock = QDBusMessage::createMethodCall(
            service(), root(), QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"));
        unlock << QVariant::fromValue(QDBusObjectPath(login())) << QVariant::fromValue(secret);
        const bool ok = bus.call(unlock).type() == QDBusMessage::ReplyMessage;
        QDBusMessage close = QDBusMessage::createMethodCall(service(), session.path(),
                                                            QStringLiteral("org.freedesktop.Secret.Session"),
                                                            QStringLiteral("Close"));
        bus.call(close);
        return ok;
    }

    // Stops the keyring daemon of this test's session and starts it again
    // without its password, as after a reboot or an automatic login that
    // does not unlock the keyring: the daemon loads the login collection
    // locked from disk. unlock() opens it again.
    static bool restartLocked()
    {
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        const QDBusReply<uint> pid = bus->servicePid(service());
        if (!pid.isValid() || pid.value() == 0 || ::kill(pid_t(pid.value()), SIGTERM) != 0)
            return false;
        if (!pollFor([&] { return !bus->isServiceRegistered(service()).value(); }))
            return false;
        QProcess daemon;
        daemon.start(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--start"), QStringLiteral("--components=secrets")});
        daemon.closeWriteChannel();
        // It forks its daemon and returns.
        if (!daemon.waitForFinished(20000) || daemon.exitCode() != 0)
            return false;
        return pollFor([&] { return bus->isServiceRegistered(service()).value(); });
    }

private:
    static QString service() { return QStringLiteral("org.freedesktop.secrets"); }
    static QString root() { return QStringLiteral("/org/freedesktop/secrets"); }
    static QString serviceInterface() { return QStringLiteral("org.freedesktop.Secret.Service"); }
    static QString login() { return QStringLiteral("/org/freedesktop/secrets/collection/login"); }

public:
    // Locks as the constructor does, without unlocking at the end.
    static bool lockLogin() { return lock(); }

private:
    static bool lock()
    {
        QDBusMessage call =
            QDBusMessage::createMethodCall(service(), root(), serviceInterface(), QStringLiteral("Lock"));
        call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(login())});
        return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
    }

    bool m_locked = false;
};
