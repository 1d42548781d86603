#include "platform/SecretServiceCredentialStore.h"

#include <QByteArray>

#include <cstring>

#include <sys/auxv.h>

#undef signals // glib uses the word
#include <libsecret/secret.h>

namespace {

const SecretSchema *schema()
{
    static const SecretSchema s = {
        "org.kestrune.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// The same entries, matched by their service and account alone: a keyring
// that the daemon loaded locked from disk shows its items' attributes only
// hashed, and the schema's own name not at all, so a search that also asks
// for the schema name finds nothing behind the lock.
const SecretSchema *searchSchema()
{
    static const SecretSchema s = [] {
        SecretSchema copy = *schema();
        copy.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        return copy;
    }();
    return &s;
}

QString takeError(GError *error)
{
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    // A program with a file capability runs with AT_SECURE: GLib then takes
    // the session bus only from $XDG_RUNTIME_DIR/bus and never starts one
    // ("Cannot spawn a message bus when AT_SECURE is set"), which says
    // nothing of the capability that caused it.
    if (error && error->domain != SECRET_ERROR && getauxval(AT_SECURE))
        text += QStringLiteral(" (kestrune holds a capability, cap_net_bind_service for port 80, so it uses "
                               "only a session bus at $XDG_RUNTIME_DIR/bus: start it in a login session "
                               "whose bus is there, or remove the capability with setcap -r)");
    if (error)
        g_error_free(error);
    return text;
}

// After an error the daemon may have gone and come back (a keyring
// restarted, a new login): libsecret's shared connection would keep the old
// daemon's session, so the next call starts afresh.
void forgetService()
{
    secret_service_disconnect();
}

// Whether the collection that new entries go to is locked, asked of the
// daemon itself rather than of libsecret's cached properties. A search that
// found nothing in a locked collection has not looked everywhere.
bool defaultCollectionLocked(QString *error)
{
    GError *gerror = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &gerror);
    if (!service) {
        *error = takeError(gerror);
        forgetService();
        return false;
    }
    GDBusConnection *bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    const gchar *name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    GVariant *alias = g_dbus_connection_call_sync(
        bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gerror);
    bool locked = false;
    if (alias) {
        const gchar *path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        // "/" names no collection: there is no default one yet.
        if (std::strcmp(path, "/") != 0) {
            GVariant *property = g_dbus_connection_call_sync(
                bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &gerror);
            if (property) {
                GVariant *value = nullptr;
                g_variant_get(property, "(v)", &value);
                locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(property);
            }
        }
        g_variant_unref(alias);
    }
    g_object_unref(service);
    if (gerror) {
        *error = takeError(gerror);
        forgetService();
    }
    return locked;
}

// Every entry of the schema with this service and account, locked or not.
GList *search(const QString &service, const QString &account, SecretSearchFlags flags, GError **error)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GHashTable *attributes =
        secret_attributes_build(searchSchema(), "service", s.constData(), "account", a.constData(), nullptr);
    GList *items = secret_service_search_sync(nullptr, searchSchema(), attributes, flags, nullptr, error);
    g_hash_table_unref(attributes);
    return items;
}

void setError(QString *out, const QString &text)
{
    if (out)
        *out = text;
}

// An answer from a daemon that is gone, or that does not know the session
// or object libsecret's shared connection still holds ("The session wrapping
// the secret does not exist"): worth one more try over a fresh connection.
// The Secret Service's own answers (a locked keyring) are not.
bool staleConnection(const GError *error)
{
    return error && error->domain != SECRET_ERROR;
}

CredentialStore::ReadResult readOnce(const QString &service, const QString &account, bool *stale)
{
    using Status = CredentialStore::Status;
    CredentialStore::ReadResult result;
    GError *error = nullptr;
    GList *items = search(
        service, account,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), &error);
    if (error) {
        *stale = staleConnection(error);
        result.error = takeError(error);
        return result;
    }
    // libsecret's own lookup answers a locked entry (the unlock prompt was
    // refused or could not be shown) like a missing one; only an answer
    // without any matching entry is "not found" here.
    bool locked = false;
    for (GList *l = items; l; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue *value = secret_item_get_secret(item);
        const gchar *text = value ? secret_value_get_text(value) : nullptr;
        if (text) {
            result.status = Status::Ok;
            result.secret = QString::fromUtf8(text);
        }
        if (value)
            secret_value_unref(value); // wipes the copy libsecret kept
        if (text)
            break;
        result.error = QStringLiteral("the entry's secret could not be read");
    }
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (result.status == Status::Ok)
        return result;
    if (found && !locked) {
        *stale = true; // a secret that could not be fetched: a stale session
        return result;
    }
    QString why;
    if (locked || defaultCollectionLocked(&why)) {
        result.error = QStringLiteral("the keyring is locked");
        result.locked = true;
    } else if (!why.isEmpty()) {
        result.error = why;
    } else {
        result.status = Status::NotFound;
        result.error.clear();
    }
    return result;
}

CredentialStore::Status writeOnce(const QString &service, const QString &account, const QString &secret,
                                  QString *error, bool *stale)
{
    using Status = CredentialStore::Status;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    QByteArray value = secret.toUtf8();
    const QByteArray label = "Kestrune: " + s + " " + a;
    GError *gerror = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                   value.constData(), nullptr, &gerror, "service",
                                                   s.constData(), "account", a.constData(), nullptr);
    std::memset(value.data(), 0, size_t(value.size()));
    if (gerror || !ok) {
        *stale = staleConnection(gerror);
        setError(error, takeError(gerror));
        return Status::Unavailable;
    }
    return Status::Ok;
}

CredentialStore::Status removeOnce(const QString &service, const QString &account, QString *error,
                                   bool *stale)
{
    using Status = CredentialStore::Status;
    // Found first, locked ones included: libsecret's clear quietly skips an
    // entry it could not unlock, which would pass for a removal.
    GError *gerror = nullptr;
    GList *items =
        search(service, account, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), &gerror);
    Status status = Status::Ok;
    if (gerror) {
        *stale = staleConnection(gerror);
        setError(error, takeError(gerror));
        status = Status::Unavailable;
    }
    for (GList *l = items; l && status == Status::Ok; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        if (secret_item_get_locked(item)) {
            setError(error, QStringLiteral("the keyring is locked"));
            status = Status::Unavailable;
        } else if (!secret_item_delete_sync(item, nullptr, &gerror)) {
            *stale = staleConnection(gerror);
            setError(error, takeError(gerror));
            status = Status::Unavailable;
        }
    }
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    // Nothing found behind a lock is not "nothing there".
    if (status == Status::Ok && !found) {
        QString why;
        if (defaultCollectionLocked(&why)) {
            setError(error, QStringLiteral("the keyring is locked"));
            status = Status::Unavailable;
        } else if (!why.isEmpty()) {
            setError(error, why);
            status = Status::Unavailable;
        }
    }
    return status;
}

// Runs `call` and, when its answer came over a stale connection (the keyring
// daemon was restarted while the program ran), once more over a fresh one.
template <typename Call>
auto retriedOnce(Call call)
{
    bool stale = false;
    auto result = call(&stale);
    if (stale) {
        forgetService();
        stale = false;
        result = call(&stale);
    }
    return result;
}

} // namespace

CredentialStore::ReadResult SecretServiceCredentialStore::read(const QString &service, const QString &account)
{
    return retriedOnce([&](bool *stale) { return readOnce(service, account, stale); });
}

CredentialStore::Status SecretServiceCredentialStore::write(const QString &service, const QString &account,
                                                            const QString &secret, QString *error)
{
    return retriedOnce([&](bool *stale) { return writeOnce(service, account, secret, error, stale); });
}

CredentialStore::Status SecretServiceCredentialStore::remove(const QString &service, const QString &account,
                                                             QString *error)
{
    return retriedOnce([&](bool *stale) { return removeOnce(service, account, error, stale); });
}
