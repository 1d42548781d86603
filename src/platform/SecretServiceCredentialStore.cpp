#include "platform/SecretServiceCredentialStore.h"

#include <QByteArray>

#include <cstring>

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

QString takeError(GError *error)
{
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (error)
        g_error_free(error);
    return text;
}

// Every entry of the schema with this service and account, locked or not.
GList *search(const QString &service, const QString &account, SecretSearchFlags flags, GError **error)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GHashTable *attributes =
        secret_attributes_build(schema(), "service", s.constData(), "account", a.constData(), nullptr);
    GList *items = secret_service_search_sync(nullptr, schema(), attributes, flags, nullptr, error);
    g_hash_table_unref(attributes);
    return items;
}

void setError(QString *out, const QString &text)
{
    if (out)
        *out = text;
}

} // namespace

CredentialStore::ReadResult SecretServiceCredentialStore::read(const QString &service, const QString &account)
{
    ReadResult result;
    GError *error = nullptr;
    GList *items = search(
        service, account,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), &error);
    if (error) {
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
    if (locked) {
        result.error = QStringLiteral("the keyring is locked");
    } else if (!found) {
        result.status = Status::NotFound;
        result.error.clear();
    }
    return result;
}

CredentialStore::Status SecretServiceCredentialStore::write(const QString &service, const QString &account,
                                                            const QString &secret, QString *error)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    QByteArray value = secret.toUtf8();
    const QByteArray label = "Kestrune: " + s + " " + a;
    GError *gerror = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                   value.constData(), nullptr, &gerror, "service",
                                                   s.constData(), "account", a.constData(), nullptr);
    std::memset(value.data(), 0, size_t(value.size()));
    if (gerror || !ok) {
        setError(error, takeError(gerror));
        return Status::Unavailable;
    }
    return Status::Ok;
}

CredentialStore::Status SecretServiceCredentialStore::remove(const QString &service, const QString &account,
                                                             QString *error)
{
    // Found first, locked ones included: libsecret's clear quietly skips an
    // entry it could not unlock, which would pass for a removal.
    GError *gerror = nullptr;
    GList *items =
        search(service, account, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), &gerror);
    Status status = Status::Ok;
    if (gerror) {
        setError(error, takeError(gerror));
        status = Status::Unavailable;
    }
    for (GList *l = items; l && status == Status::Ok; l = l->next) {
        auto *item = static_cast<SecretItem *>(l->data);
        if (secret_item_get_locked(item)) {
            setError(error, QStringLiteral("the keyring is locked"));
            status = Status::Unavailable;
        } else if (!secret_item_delete_sync(item, nullptr, &gerror)) {
            setError(error, takeError(gerror));
            status = Status::Unavailable;
        }
    }
    g_list_free_full(items, g_object_unref);
    return status;
}
