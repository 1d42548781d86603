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
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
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

void setError(QString *out, const QString &text)
{
    if (out)
        *out = text;
}

} // namespace

CredentialStore::ReadResult SecretServiceCredentialStore::read(const QString &service,
                                                               const QString &account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                s.constData(), "account", a.constData(), nullptr);
    ReadResult result;
    if (error) {
        result.status = Status::Unavailable;
        result.error = takeError(error);
        return result;
    }
    if (!secret) {
        result.status = Status::NotFound;
        return result;
    }
    result.status = Status::Ok;
    result.secret = QString::fromUtf8(secret);
    secret_password_free(secret); // wipes the copy libsecret handed us
    return result;
}

CredentialStore::Status SecretServiceCredentialStore::write(const QString &service,
                                                            const QString &account,
                                                            const QString &secret, QString *error)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    QByteArray value = secret.toUtf8();
    const QByteArray label = "Kestrune: " + s + " " + a;
    GError *gerror = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.constData(), nullptr,
        &gerror, "service", s.constData(), "account", a.constData(), nullptr);
    std::memset(value.data(), 0, size_t(value.size()));
    if (gerror || !ok) {
        setError(error, takeError(gerror));
        return Status::Unavailable;
    }
    return Status::Ok;
}

CredentialStore::Status SecretServiceCredentialStore::remove(const QString &service,
                                                             const QString &account,
                                                             QString *error)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError *gerror = nullptr;
    secret_password_clear_sync(schema(), nullptr, &gerror, "service", s.constData(), "account",
                               a.constData(), nullptr);
    if (gerror) {
        setError(error, takeError(gerror));
        return Status::Unavailable;
    }
    return Status::Ok;
}

CredentialStore &CredentialStore::standard()
{
    static SecretServiceCredentialStore store;
    return store;
}
