// libsecret pulls in GIO, whose structures have members named "signals": include it
// before any Qt header defines that word as a macro.
#include <libsecret/secret.h>

#include "CredentialStore.h"

#include <QScopeGuard>

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace {

// libsecret and the GIO stack beneath it are loaded when the keyring is first used, not with
// the program: they are a tenth of its libraries, and a start without an account never needs
// them. GLib's own functions are found through libsecret's handle, among its dependencies.
struct SecretLibrary {
    decltype(&secret_service_get_type) serviceType = nullptr;
    decltype(&secret_service_open) open = nullptr;
    decltype(&secret_service_open_finish) openFinish = nullptr;
    decltype(&secret_service_search) search = nullptr;
    decltype(&secret_service_search_finish) searchFinish = nullptr;
    decltype(&secret_service_unlock) unlock = nullptr;
    decltype(&secret_service_unlock_finish) unlockFinish = nullptr;
    decltype(&secret_service_store) store = nullptr;
    decltype(&secret_service_store_finish) storeFinish = nullptr;
    decltype(&secret_service_clear) clear = nullptr;
    decltype(&secret_service_clear_finish) clearFinish = nullptr;
    decltype(&secret_collection_for_alias) collectionForAlias = nullptr;
    decltype(&secret_collection_for_alias_finish) collectionForAliasFinish = nullptr;
    decltype(&secret_collection_get_locked) collectionLocked = nullptr;
    decltype(&secret_item_get_locked) itemLocked = nullptr;
    decltype(&secret_item_get_secret) itemSecret = nullptr;
    decltype(&secret_item_load_secret) loadSecret = nullptr;
    decltype(&secret_item_load_secret_finish) loadSecretFinish = nullptr;
    decltype(&secret_value_new) newValue = nullptr;
    decltype(&secret_value_get_text) valueText = nullptr;
    decltype(&secret_value_unref) unrefValue = nullptr;
    decltype(&secret_attributes_build) buildAttributes = nullptr;
    decltype(&g_hash_table_unref) unrefHashTable = nullptr;
    decltype(&g_list_free_full) freeListFull = nullptr;
    decltype(&g_list_free) freeList = nullptr;
    decltype(&g_object_ref) ref = nullptr;
    decltype(&g_object_unref) unref = nullptr;
    decltype(&g_error_free) freeError = nullptr;
    decltype(&g_main_context_new) newContext = nullptr;
    decltype(&g_main_context_unref) unrefContext = nullptr;
    decltype(&g_main_context_push_thread_default) pushContext = nullptr;
    decltype(&g_main_context_pop_thread_default) popContext = nullptr;
    decltype(&g_main_context_iteration) iterate = nullptr;
    decltype(&g_main_context_wakeup) wakeUp = nullptr;
    decltype(&g_cancellable_new) newCancellable = nullptr;
    decltype(&g_cancellable_cancel) cancel = nullptr;
    decltype(&g_bus_watch_name) watchName = nullptr;
    decltype(&g_bus_unwatch_name) unwatchName = nullptr;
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
        resolve(library.serviceType, "secret_service_get_type");
        resolve(library.open, "secret_service_open");
        resolve(library.openFinish, "secret_service_open_finish");
        resolve(library.search, "secret_service_search");
        resolve(library.searchFinish, "secret_service_search_finish");
        resolve(library.unlock, "secret_service_unlock");
        resolve(library.unlockFinish, "secret_service_unlock_finish");
        resolve(library.store, "secret_service_store");
        resolve(library.storeFinish, "secret_service_store_finish");
        resolve(library.clear, "secret_service_clear");
        resolve(library.clearFinish, "secret_service_clear_finish");
        resolve(library.collectionForAlias, "secret_collection_for_alias");
        resolve(library.collectionForAliasFinish, "secret_collection_for_alias_finish");
        resolve(library.collectionLocked, "secret_collection_get_locked");
        resolve(library.itemLocked, "secret_item_get_locked");
        resolve(library.itemSecret, "secret_item_get_secret");
        resolve(library.loadSecret, "secret_item_load_secret");
        resolve(library.loadSecretFinish, "secret_item_load_secret_finish");
        resolve(library.newValue, "secret_value_new");
        resolve(library.valueText, "secret_value_get_text");
        resolve(library.unrefValue, "secret_value_unref");
        resolve(library.buildAttributes, "secret_attributes_build");
        resolve(library.unrefHashTable, "g_hash_table_unref");
        resolve(library.freeListFull, "g_list_free_full");
        resolve(library.freeList, "g_list_free");
        resolve(library.ref, "g_object_ref");
        resolve(library.unref, "g_object_unref");
        resolve(library.freeError, "g_error_free");
        resolve(library.newContext, "g_main_context_new");
        resolve(library.unrefContext, "g_main_context_unref");
        resolve(library.pushContext, "g_main_context_push_thread_default");
        resolve(library.popContext, "g_main_context_pop_thread_default");
        resolve(library.iterate, "g_main_context_iteration");
        resolve(library.wakeUp, "g_main_context_wakeup");
        resolve(library.newCancellable, "g_cancellable_new");
        resolve(library.cancel, "g_cancellable_cancel");
        resolve(library.watchName, "g_bus_watch_name");
        resolve(library.unwatchName, "g_bus_unwatch_name");
        return library;
    }
};

constexpr const char *itemAttribute = "item";
constexpr const char *serviceName = "org.freedesktop.secrets";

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

// Takes over a GError: its message (or a general one when there was none), and frees it.
QString takeError(GError *error, const char *otherwise) {
    if (!error)
        return QString::fromLatin1(otherwise);
    QString message = QString::fromUtf8(error->message);
    SecretLibrary::instance().freeError(error);
    return message.isEmpty() ? QString::fromLatin1(otherwise) : message;
}

// One asynchronous step's answer. A step that is given up stays allocated: its callback may still be
// queued on the call's context, which is never iterated again.
struct Step {
    GAsyncResult *result = nullptr;
    static void ready(GObject *, GAsyncResult *result, gpointer data) {
        static_cast<Step *>(data)->result = static_cast<GAsyncResult *>(SecretLibrary::instance().ref(result));
    }
};

// One blocking call: a main context of its own, pushed as this thread's default so that libsecret
// answers on it, a watch of the keyring's name on the bus, and the wait for each step, which ends
// early when the keyring leaves the bus or the call is abandoned.
struct Call {
    using Abandon = CredentialStore::Abandon;
    const SecretLibrary &lib;
    Abandon &abandon;
    GMainContext *context;
    GCancellable *cancellable;
    guint watch = 0;
    bool ownerSeen = false;
    bool gone = false;
    QString why; // why the call ended early

    Call(const SecretLibrary &library, Abandon &abandon)
        : lib(library), abandon(abandon), context(library.newContext()), cancellable(library.newCancellable()) {
        lib.pushContext(context);
        // Only woken from the other thread: the cancellation below runs libsecret's handlers, which
        // belong on this one.
        abandon.setWaker([this] { lib.wakeUp(context); });
        // The keyring's service may be started by the first request (D-Bus activation): only a
        // departure after it was seen ends the call.
        watch = lib.watchName(
            G_BUS_TYPE_SESSION, serviceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection *, const gchar *, const gchar *, gpointer data) {
                static_cast<Call *>(data)->ownerSeen = true;
            },
            [](GDBusConnection *, const gchar *, gpointer data) {
                auto *call = static_cast<Call *>(data);
                if (call->ownerSeen)
                    call->gone = true;
            },
            this, nullptr);
    }
    ~Call() {
        lib.unwatchName(watch);
        abandon.setWaker({});
        lib.popContext(context);
        lib.unref(cancellable);
        lib.unrefContext(context);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    // Starts one asynchronous step (start(cancellable, callback, data)) and waits for its answer;
    // none when the call ended first (see why). The caller unrefs the answer.
    template <typename Start> GAsyncResult *run(Start start) {
        auto *step = new Step;
        start(cancellable, &Step::ready, step);
        while (!step->result) {
            if (abandon.isAbandoned() || gone) {
                why = gone ? QStringLiteral("the keyring's service left the session bus")
                           : QStringLiteral("the keyring did not answer in time");
                // libsecret dismisses a prompt it waits for; the step is left as it is (its context is
                // never iterated again), whatever libsecret makes of the cancellation.
                lib.cancel(cancellable);
                return nullptr;
            }
            lib.iterate(context, TRUE);
        }
        GAsyncResult *result = step->result;
        delete step;
        return result;
    }

    // The service with a session of its own for this call (a daemon that was replaced since an
    // earlier call is met anew); none, with `why` set, when it cannot be reached.
    SecretService *openService() {
        GAsyncResult *result = run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.open(lib.serviceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, c, ready, data);
        });
        if (!result)
            return nullptr;
        GError *error = nullptr;
        SecretService *service = lib.openFinish(result, &error);
        lib.unref(result);
        if (!service)
            why = takeError(error, "the Secret Service cannot be reached");
        else if (error)
            lib.freeError(error);
        return service;
    }
};


// The service opened for one call, with the attributes of the program's item named `itemName`: `use`
// answers with them; `failed` answers when the library or the service cannot be had.
template <typename Answer, typename Failed, typename Use>
Answer withService(const QString &itemName, CredentialStore::Abandon &abandon, Failed failed, Use use) {
    const SecretLibrary &lib = SecretLibrary::instance();
    if (!lib.problem.isEmpty())
        return failed(lib.problem);
    Call call(lib, abandon);
    SecretService *service = call.openService();
    if (!service)
        return failed(call.why);
    const QByteArray item = itemName.toUtf8();
    GHashTable *attributes = lib.buildAttributes(verblySchema(), itemAttribute, item.constData(), nullptr);
    Answer answer = use(call, service, attributes);
    lib.unrefHashTable(attributes);
    lib.unref(service);
    return answer;
}

} // namespace

CredentialStore::~CredentialStore() = default;

void CredentialStore::Abandon::abandon() {
    std::lock_guard lock(m_mutex);
    m_abandoned = true; // before the wake: the woken wait looks at it
    if (m_wake)
        m_wake();
}

bool CredentialStore::Abandon::isAbandoned() const {
    return m_abandoned;
}

void CredentialStore::Abandon::setWaker(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
    if (m_abandoned && m_wake)
        m_wake();
}

CredentialStore::Found CredentialStore::read(bool mayAsk) {
    Abandon never;
    return read(mayAsk, never);
}

CredentialStore::Done CredentialStore::write(const QString &secret) {
    Abandon never;
    return write(secret, never);
}

CredentialStore::Done CredentialStore::remove() {
    Abandon never;
    return remove(never);
}

SecretServiceCredentialStore::SecretServiceCredentialStore(QString itemName) : m_itemName(std::move(itemName)) {}

namespace {

// A read with the service opened.
CredentialStore::Found readItem(Call &call, SecretService *service, GHashTable *attributes, bool mayAsk) {
    using Found = CredentialStore::Found;
    const SecretLibrary &lib = call.lib;
    // Every item of the program's schema and name, locked or not; the secrets of those not locked
    // come with them.
    const auto search = [&](QString &problem) -> std::optional<GList *> {
        GAsyncResult *result = call.run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.search(service, verblySchema(), attributes,
                       static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c, ready, data);
        });
        if (!result) {
            problem = call.why;
            return std::nullopt;
        }
        GError *error = nullptr;
        GList *items = lib.searchFinish(service, result, &error);
        lib.unref(result);
        if (error) {
            problem = takeError(error, "the search failed");
            lib.freeListFull(items, lib.unref);
            return std::nullopt;
        }
        return items;
    };
    // Asks the user to unlock these objects; how many were unlocked, none when the call ended first.
    const auto unlock = [&](GList *objects, QString &problem) -> std::optional<int> {
        GAsyncResult *result = call.run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.unlock(service, objects, c, ready, data);
        });
        if (!result) {
            problem = call.why;
            return std::nullopt;
        }
        GError *error = nullptr;
        GList *unlocked = nullptr;
        const int count = lib.unlockFinish(service, result, &unlocked, &error);
        lib.unref(result);
        lib.freeListFull(unlocked, lib.unref);
        if (error) {
            problem = takeError(error, "unlocking failed");
            return std::nullopt;
        }
        return count;
    };
    // The secret of an item, loaded anew.
    const auto secretOf = [&](SecretItem *found, QString &problem) -> std::optional<QString> {
        GAsyncResult *result = call.run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.loadSecret(found, c, ready, data);
        });
        if (!result) {
            problem = call.why;
            return std::nullopt;
        }
        GError *error = nullptr;
        const gboolean loaded = lib.loadSecretFinish(found, result, &error);
        lib.unref(result);
        if (!loaded || error) {
            problem = takeError(error, "the item's secret could not be loaded");
            return std::nullopt;
        }
        SecretValue *value = lib.itemSecret(found);
        if (!value) {
            problem = QStringLiteral("the item holds no secret");
            return std::nullopt;
        }
        QString text = QString::fromUtf8(lib.valueText(value));
        lib.unrefValue(value);
        return text;
    };

    // The secret of the first item found that is open and holds one (a locked item's is not loaded).
    const auto firstSecret = [&](GList *items) -> std::optional<QString> {
        for (GList *entry = items; entry; entry = entry->next) {
            auto *found = static_cast<SecretItem *>(entry->data);
            if (lib.itemLocked(found))
                continue;
            if (SecretValue *value = lib.itemSecret(found)) {
                QString text = QString::fromUtf8(lib.valueText(value));
                lib.unrefValue(value);
                return text;
            }
        }
        return std::nullopt;
    };

    const auto answer = [&]() -> Found {
        QString problem;
        std::optional<GList *> items = search(problem);
        if (!items)
            return Found::unreadable(problem);
        const auto freeItems = qScopeGuard([&] { lib.freeListFull(*items, lib.unref); });
        if (std::optional<QString> text = firstSecret(*items))
            return Found::item(std::move(*text));
        GList *locked = *items;
        while (locked && !lib.itemLocked(static_cast<SecretItem *>(locked->data)))
            locked = locked->next;
        if (locked) {
            // There, but locked: never "no item".
            if (!mayAsk)
                return Found::unreadable(QStringLiteral("the keyring is locked"), true);
            GList one{locked->data, nullptr, nullptr};
            const std::optional<int> unlocked = unlock(&one, problem);
            if (!unlocked)
                return Found::unreadable(problem);
            if (*unlocked == 0)
                return Found::unreadable(QStringLiteral("the keyring stayed locked"), true);
            std::optional<QString> text = secretOf(static_cast<SecretItem *>(locked->data), problem);
            if (!text)
                return Found::unreadable(problem);
            return Found::item(std::move(*text));
        }
        // No item was found. A collection that stays locked may hide its items from a search: the
        // one the program writes to must be open before "no item" is believed.
        GAsyncResult *result = call.run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.collectionForAlias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, ready, data);
        });
        if (!result)
            return Found::unreadable(call.why);
        GError *error = nullptr;
        SecretCollection *collection = lib.collectionForAliasFinish(result, &error);
        lib.unref(result);
        if (error) {
            if (collection)
                lib.unref(collection);
            return Found::unreadable(takeError(error, "the keyring's collection cannot be read"));
        }
        if (!collection)
            return Found::nothing(); // no collection at all: nothing was ever stored
        const auto freeCollection = qScopeGuard([&] { lib.unref(collection); });
        if (!lib.collectionLocked(collection))
            return Found::nothing();
        if (!mayAsk)
            return Found::unreadable(QStringLiteral("the keyring is locked"), true);
        GList one{collection, nullptr, nullptr};
        const std::optional<int> unlocked = unlock(&one, problem);
        if (!unlocked)
            return Found::unreadable(problem);
        if (*unlocked == 0)
            return Found::unreadable(QStringLiteral("the keyring stayed locked"), true);
        std::optional<GList *> again = search(problem);
        if (!again)
            return Found::unreadable(problem);
        const auto freeAgain = qScopeGuard([&] { lib.freeListFull(*again, lib.unref); });
        if (std::optional<QString> text = firstSecret(*again))
            return Found::item(std::move(*text));
        return *again ? Found::unreadable(QStringLiteral("the keyring is locked"), true) : Found::nothing();
    };
    return answer();
}

} // namespace

CredentialStore::Found SecretServiceCredentialStore::read(bool mayAsk, Abandon &abandon) {
    const auto failed = [](const QString &why) { return Found::unreadable(why); };
    return withService<Found>(m_itemName, abandon, failed, [&](Call &call, SecretService *service, GHashTable *attributes) {
        return readItem(call, service, attributes, mayAsk);
    });
}

namespace {

// The outcome of a step that stores or removes.
CredentialStore::Done doneOf(Call &call, GAsyncResult *result, bool finished, GError *error, const char *otherwise) {
    if (!result)
        return {false, call.why};
    call.lib.unref(result);
    if (finished && !error)
        return {true, {}};
    return {false, takeError(error, otherwise)};
}

} // namespace

CredentialStore::Done SecretServiceCredentialStore::write(const QString &secret, Abandon &abandon) {
    const auto failed = [](const QString &why) { return Done{false, why}; };
    return withService<Done>(m_itemName, abandon, failed, [&](Call &call, SecretService *service, GHashTable *attributes) {
        const SecretLibrary &lib = call.lib;
        QByteArray bytes = secret.toUtf8();
        SecretValue *value = lib.newValue(bytes.constData(), bytes.size(), "text/plain");
        bytes.fill('\0');
        GAsyncResult *result = call.run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.store(service, verblySchema(), attributes, SECRET_COLLECTION_DEFAULT, "Verbly session", value, c,
                      ready, data);
        });
        GError *error = nullptr;
        const bool stored = result && lib.storeFinish(service, result, &error);
        const Done done = doneOf(call, result, stored, error, "the Secret Service did not store the item");
        lib.unrefValue(value);
        return done;
    });
}

CredentialStore::Done SecretServiceCredentialStore::remove(Abandon &abandon) {
    const auto failed = [](const QString &why) { return Done{false, why}; };
    return withService<Done>(m_itemName, abandon, failed, [&](Call &call, SecretService *service, GHashTable *attributes) {
        const SecretLibrary &lib = call.lib;
        GAsyncResult *result = call.run([&](GCancellable *c, GAsyncReadyCallback ready, gpointer data) {
            lib.clear(service, verblySchema(), attributes, c, ready, data);
        });
        // False without an error: there was no item, which is done too.
        GError *error = nullptr;
        if (result)
            lib.clearFinish(service, result, &error);
        return doneOf(call, result, true, error, "the item could not be removed");
    });
}
