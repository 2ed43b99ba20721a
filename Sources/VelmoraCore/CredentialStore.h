// Where the session token is kept: the desktop's secret store, never a plain file.
#pragma once

#include <QString>
#include <optional>

// One secret of the program. Implementations report failures but never fall back to
// keeping the secret anywhere less safe.
class CredentialStore {
public:
    virtual ~CredentialStore();

    // The stored secret; none when there is no item or the store cannot be reached.
    [[nodiscard]] virtual std::optional<QString> read() = 0;
    // Whether the last read() found nothing because the store could not be read (not reached, still
    // locked, its unlock prompt dismissed), rather than because it holds no item.
    [[nodiscard]] virtual bool lastReadFailed() const = 0;
    // Stores the secret, replacing the item; false when the store refused or cannot be reached.
    virtual bool write(const QString &secret) = 0;
    // Deletes the item; true also when there was none, false when the store cannot be reached.
    virtual bool remove() = 0;
};

// The Secret Service (GNOME Keyring, KWallet's Secret Service and others) over D-Bus,
// through libsecret's synchronous calls. The item is found by the program's schema and
// its item name, so tests can keep items of their own apart from the real one.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    static constexpr const char *defaultItemName = "session";

    explicit SecretServiceCredentialStore(QString itemName = QString::fromLatin1(defaultItemName));

    [[nodiscard]] std::optional<QString> read() override;
    [[nodiscard]] bool lastReadFailed() const override { return m_readFailed; }
    bool write(const QString &secret) override;
    bool remove() override;

    // The libsecret error text of the last failed call, empty after a success; it never
    // contains the secret.
    [[nodiscard]] QString lastError() const { return m_lastError; }

private:
    QString m_itemName;
    QString m_lastError;
    bool m_readFailed = false;
};
