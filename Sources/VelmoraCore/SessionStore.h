// The signed-in session between launches: token, account, owner of the local state and the
// marks of the last synchronisation, kept in "session.json" with the token in the credential store.
#pragma once

#include "Account.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class CredentialStore;

class SessionStore final : public QObject {
    Q_OBJECT
public:
    // Loads the session file at path and the token from the credential store; writes nothing.
    SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent = nullptr);
    ~SessionStore() override;

    // Returns when every record written before the call is in the file (or its write failed);
    // true when the newest record is in the file. Writes run on the store's own thread;
    // destroying the store writes the last record first.
    bool flush();
    // The system's reason why the last write of the session file failed; empty after a good one.
    [[nodiscard]] QString writeFailure() const;

    // The location of the session file.
    [[nodiscard]] QString url() const { return m_path; }

    // The signed-in account; none while signed out or expired.
    [[nodiscard]] const std::optional<Account> &account() const { return m_saved.account; }
    // The session token while an account is signed in; none otherwise, even if one is stored.
    [[nodiscard]] std::optional<QString> token() const;
    // The e-mail of the account that last signed in on this computer.
    [[nodiscard]] const std::optional<QString> &owner() const { return m_saved.owner; }
    // The service's state stamp of the last synchronisation; 0 when never synchronised.
    [[nodiscard]] qint64 syncedAt() const { return m_saved.syncedAt; }
    // The fingerprint of the state the service held at syncedAt, when known.
    [[nodiscard]] const std::optional<QString> &syncedFingerprint() const {
        return m_saved.syncedFingerprint;
    }
    // The ids of the contacts in the state the service held at syncedAt; none when unknown
    // (never synchronised since these ids were recorded, or the marks were reset).
    [[nodiscard]] const std::optional<QSet<QString>> &syncedContactIds() const {
        return m_saved.syncedContactIds;
    }

    // The fingerprint of the state file as this computer last wrote it (StateStore), kept beside
    // the synchronisation marks only while that file holds at least what the marks describe: a
    // state file that does not match it was put in place by someone else, or is older than the
    // marks (the program died before its newest state reached the disk), and the marks do not
    // describe it. None when unknown.
    [[nodiscard]] const std::optional<QString> &stateFileFingerprint() const { return m_saved.stateFile; }
    // Records it; writes only when it changed.
    void setStateFileFingerprint(const std::optional<QString> &fingerprint);

    // Grows by one at every sign-in, expiry and sign-out. Work that started under one
    // session compares it afterwards to learn whether that session is still the current one.
    [[nodiscard]] quint64 generation() const { return m_generation; }

    // Stores the new session's token and account, makes its e-mail the owner and publishes
    // the account. The synchronisation marks stay as they are.
    void signedIn(const VerblySession &session);
    // Replaces the signed-in account (and the token, when one is given) only while an account
    // with exactly the same e-mail is signed in; otherwise does nothing and writes nothing.
    void update(const Account &account, const std::optional<QString> &token = std::nullopt);
    // Drops token and account; the owner and the synchronisation marks stay.
    void expire();
    // Forgets everything: token, account, owner and the synchronisation marks (not the state
    // file's fingerprint: the file stays what it is).
    void signOut();
    // Records the synchronisation marks together, and with them, in the same write, the fingerprint of
    // a state file that holds at least the state they describe: none when the file on disk does not
    // (yet), so that a program that dies before it does never finds marks that vouch for an older file.
    void synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                const std::optional<QSet<QString>> &contactIds,
                const std::optional<QString> &stateFileFingerprint = std::nullopt);

signals:
    // Emitted after every assignment of the published account, also when it did not change.
    void accountChanged();

private:
    struct Saved {
        std::optional<QString> token;
        std::optional<Account> account;
        std::optional<QString> owner;
        qint64 syncedAt = 0;
        std::optional<QString> syncedFingerprint;
        std::optional<QSet<QString>> syncedContactIds;
        std::optional<QString> stateFile; // the state file's fingerprint
    };

    static std::optional<Saved> parse(const QByteArray &bytes);
    QByteArray encode() const;
    void publish(std::optional<Account> account);
    void write();

    QString m_path;
    std::shared_ptr<CredentialStore> m_credentials;
    Saved m_saved;
    // What the credential store holds as far as this store knows: unknown until it was read
    // or written successfully, so that a failed write is tried again by the next one.
    bool m_credentialKnown = false;
    std::optional<QString> m_credential;
    quint64 m_generation = 0;
    class Writer;
    std::unique_ptr<Writer> m_writer;
};
