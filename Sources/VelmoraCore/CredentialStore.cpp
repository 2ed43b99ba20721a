// libsecret pulls in GIO, whose structures have members named "signals": include it
// before any Qt header defines that word as a macro.
#include <libsecret/secret.h>

#include "CredentialStore.h"

#include <dlfcn.h>

#include <type_traits>

namespace {

// libsecret and the GIO stack beneath it are loaded when the keyring is first used, not with
// the program: they are a tenth of its libraries, and a start without an account never needs
// them.
struct SecretLibrary {
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) freePassword = nullptr;
    decltype(&g_error_free) freeError = nullptr;
    QString problem; // why the library is not there; empty when it is

    static const SecretLibrary &instance() {
        static const SecretLibrary library = load();
        return library;
    }

private:
    static SecretLibrary load() {
        SecretLibrary library;
        // The library's own name, found where the system's libraries are, like a linked one.
        void *handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            library.problem = QStringLiteral("the Secret Service library cannot be loaded: ") +
                              QString::fromLocal8Bit(dlerror());
            return library;
        }
        // Kept loaded for the rest of the run: GLib's types cannot be unloaded.
        auto resolve = [&](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            if (!function && library.problem.isEmpty())
                library.problem = QStringLiteral("the Secret Service library lacks ") + QLatin1String(name);
        };
        resolve(library.lookup, "secret_password_lookup_sync");
        resolve(library.store, "secret_password_store_sync");
        resolve(library.clear, "secret_password_clear_sync");
        resolve(library.freePassword, "secret_password_free");
        resolve(library.freeError, "g_error_free");
        return library;
    }
};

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
    SecretLibrary::instance().freeError(error);
    return message.isEmpty() ? QStringLiteral("unknown Secret Service error") : message;
}

} // namespace

CredentialStore::~CredentialStore() = default;

SecretServiceCredentialStore::SecretServiceCredentialStore(QString itemName)
    : m_itemName(std::move(itemName)) {}

std::optional<QString> SecretServiceCredentialStore::read() {
    const SecretLibrary &secrets = SecretLibrary::instance();
    if (!secrets.problem.isEmpty()) {
        m_lastError = secrets.problem;
        m_readFailed = true;
        return std::nullopt;
    }
    const QByteArray item = m_itemName.toUtf8();
    GError *error = nullptr;
    gchar *secret = secrets.lookup(verblySchema(), nullptr, &error, itemAttribute,
                                                item.constData(), nullptr);
    m_lastError = takeError(error);
    // No item is no error; a store that cannot be reached or unlocked is.
    m_readFailed = !m_lastError.isEmpty();
    if (!secret)
        return std::nullopt;
    QString value = QString::fromUtf8(secret);
    secrets.freePassword(secret);
    return value;
}

bool SecretServiceCredentialStore::write(const QString &secret) {
    const SecretLibrary &secrets = SecretLibrary::instance();
    if (!secrets.problem.isEmpty()) {
        m_lastError = secrets.problem;
        return false;
    }
    const QByteArray item = m_itemName.toUtf8();
    QByteArray bytes = secret.toUtf8();
    GError *error = nullptr;
    const gboolean stored = secrets.store(verblySchema(), SECRET_COLLECTION_DEFAULT,
                                                       "Verbly session", bytes.constData(), nullptr, &error,
                                                       itemAttribute, item.constData(), nullptr);
    bytes.fill('\0');
    m_lastError = takeError(error);
    if (!stored && m_lastError.isEmpty())
        m_lastError = QStringLiteral("the Secret Service did not store the item");
    return stored && m_lastError.isEmpty();
}

bool SecretServiceCredentialStore::remove() {
    const SecretLibrary &secrets = SecretLibrary::instance();
    if (!secrets.problem.isEmpty()) {
        m_lastError = secrets.problem;
        return false;
    }
    const QByteArray item = m_itemName.toUtf8();
    GError *error = nullptr;
    secrets.clear(verblySchema(), nullptr, &error, itemAttribute, item.constData(), nullptr);
    m_lastError = takeError(error);
    return m_lastError.isEmpty();
}
