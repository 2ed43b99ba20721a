// Where the session token is kept: the desktop's secret store, never a plain file.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

// One secret of the program. Implementations report failures but never fall back to keeping the
// secret anywhere less safe.
//
// The calls block until the store has answered, which may take as long as the user needs to answer
// an unlock prompt: the program makes them on a thread of their own (Keyring), one at a time, never
// on the GUI thread.
class CredentialStore {
public:
    virtual ~CredentialStore();

    // What a read found.
    struct Found {
        enum class Kind {
            item,       // the secret
            none,       // the store holds no item
            unreadable, // the store could not be read: not reached, gone, failed or locked
        };
        Kind kind = Kind::none;
        QString secret; // of an item
        // Of an unreadable store: it is there, but locked (also when its unlock prompt was dismissed).
        bool locked = false;
        // Of an unreadable store: why, for the log; never holds the secret.
        QString problem;

        [[nodiscard]] static Found item(QString secret) { return {Kind::item, std::move(secret), false, {}}; }
        [[nodiscard]] static Found nothing() { return {}; }
        [[nodiscard]] static Found unreadable(QString problem, bool locked = false) {
            return {Kind::unreadable, {}, locked, std::move(problem)};
        }
    };
    // The outcome of a write or a removal.
    struct Done {
        bool ok = false;
        QString problem; // why it failed, for the log; never holds the secret
    };

    // Lets another thread end one call early: the call looks at it while it waits, and is woken by
    // it. An abandoned call ends as soon as it can, as failed (a read as unreadable), and takes down
    // a prompt it put up.
    class Abandon {
    public:
        // From any thread.
        void abandon();
        [[nodiscard]] bool isAbandoned() const;
        // While a call waits: `wake` ends its wait when the call is abandoned (at once when it already
        // is); an empty function, before the call returns, stops that.
        void setWaker(std::function<void()> wake);

    private:
        std::mutex m_mutex; // of the waker
        std::atomic<bool> m_abandoned = false;
        std::function<void()> m_wake;
    };

    // The stored secret. With `mayAsk`, a locked store may ask the user to unlock it (a prompt);
    // without, a locked store is unreadable at once.
    [[nodiscard]] virtual Found read(bool mayAsk, Abandon &abandon) = 0;
    // Stores the secret, replacing the item (a locked store asks to be unlocked).
    virtual Done write(const QString &secret, Abandon &abandon) = 0;
    // Deletes the item; done also when there was none.
    virtual Done remove(Abandon &abandon) = 0;
    // The same, to their end.
    [[nodiscard]] Found read(bool mayAsk);
    Done write(const QString &secret);
    Done remove();
    // Whether every call answers at once, without waiting on another program (a store in memory):
    // such calls may be made on the caller's own thread.
    [[nodiscard]] virtual bool answersAtOnce() const { return false; }
};

// The Secret Service (GNOME Keyring, KWallet's Secret Service and others) over D-Bus, through
// libsecret, which is loaded at the first call. The item is found by the program's schema and its
// item name, so tests can keep items of their own apart from the real one.
//
// Every call runs libsecret's asynchronous operations on a main context of its own and waits for
// them on its thread, so that it can end whatever libsecret does: when the keyring's service leaves
// the bus (its daemon ended or was replaced, also while its prompt is up) or when it is abandoned.
// A locked item is never taken for a missing one: a read reports it as locked, after an unlock
// prompt when it may ask.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    static constexpr const char *defaultItemName = "session";

    explicit SecretServiceCredentialStore(QString itemName = QString::fromLatin1(defaultItemName));

    using CredentialStore::read;
    using CredentialStore::remove;
    using CredentialStore::write;
    [[nodiscard]] Found read(bool mayAsk, Abandon &abandon) override;
    Done write(const QString &secret, Abandon &abandon) override;
    Done remove(Abandon &abandon) override;

private:
    QString m_itemName;
};
