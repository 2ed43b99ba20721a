// libsecret pulls in GIO, whose structures have members named "signals": include it
// before any Qt header defines that word as a macro.
#include <libsecret/secret.h>

#include "CredentialStore.h"

namespace {

constexpr const char *itemAttribute = "item";

const SecretSchema *verblySchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.verbly.mac.Session";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = itemAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Takes over a GError: its message (or empty when there was none), and frees it.
QString takeError(GError *error) {
    if (!error)
        return {};
    QString message = QString::fromUtf8(error->message);
    g_error_free(error);
    return message.isEmpty() ? QStringLiteral("unknown Secret Service error") : message;
}

} // namespace

CredentialStore::~CredentialStore() = default;

SecretServiceCredentialStore::SecretServiceCredentialStore(QString itemName)
    : m_itemName(std::move(itemName)) {}

std::optional<QString> SecretServiceCredentialStore::read() {
    const QByteArray item = m_itemName.toUtf8();
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(verblySchema(), nullptr, &error, itemAttribute,
                                                item.constData(), nullptr);
    m_lastError = takeError(error);
    if (!secret)
        return std::nullopt;
    QString value = QString::fromUtf8(secret);
    secret_password_free(secret);
    return value;
}

bool SecretServiceCredentialStore::write(const QString &secret) {
    const QByteArray item = m_itemName.toUtf8();
    QByteArray bytes = secret.toUtf8();
    GError *error = nullptr;
    const gboolean stored = secret_password_store_sync(verblySchema(), SECRET_COLLECTION_DEFAULT,
                                                       "Verbly session", bytes.constData(), nullptr, &error,
                                                       itemAttribute, item.constData(), nullptr);
    bytes.fill('\0');
    m_lastError = takeError(error);
    if (!stored && m_lastError.isEmpty())
        m_lastError = QStringLiteral("the Secret Service did not store the item");
    return stored && m_lastError.isEmpty();
}

bool SecretServiceCredentialStore::remove() {
    const QByteArray item = m_itemName.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(verblySchema(), nullptr, &error, itemAttribute, item.constData(), nullptr);
    m_lastError = takeError(error);
    return m_lastError.isEmpty();
}
