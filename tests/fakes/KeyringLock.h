#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>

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

private:
    static QString service() { return QStringLiteral("org.freedesktop.secrets"); }
    static QString root() { return QStringLiteral("/org/freedesktop/secrets"); }
    static QString serviceInterface() { return QStringLiteral("org.freedesktop.Secret.Service"); }
    static QString login() { return QStringLiteral("/org/freedesktop/secrets/collection/login"); }

    static bool lock()
    {
        QDBusMessage call =
            QDBusMessage::createMethodCall(service(), root(), serviceInterface(), QStringLiteral("Lock"));
        call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(login())});
        return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
    }

    bool m_locked = false;
};
