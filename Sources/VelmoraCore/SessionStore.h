// The signed-in session between launches: token, account, owner of the local state and the
// marks of the last synchronisation, kept in "session.json" with the token in the credential store.
#pragma once

#include "Account.h"
#include "DurableFile.h"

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
    // The calls that write the file are the system's unless given (a test sees their order).
    SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent = nullptr,
                 const DurableFile::Calls &calls = DurableFile::systemCalls());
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

    // The state file a start may take for this computer's own newest one, which holds at least
    // what the marks describe: the fingerprints (StateStore::fingerprintOf()) of the file as last
    // written, and of the write about to land. A start that finds any other file (someone else's,
    // a backup brought back, or one older than the marks because the program died before its
    // newest state reached the disk) cannot trust the marks for it.
    [[nodiscard]] bool vouchesForStateFile(const QString &fingerprint) const;
    // The written one; none when unknown.
    [[nodiscard]] std::optional<QString> stateFileFingerprint() const;
    // From which save (the state store's numbers) on the state file holds at least what the marks
    // describe: every later save does too. None: no save does yet (a file from elsewhere not merged).
    // Writes when it drops a fingerprint it vouched for.
    void setStateFileCoveringFrom(std::optional<quint64> save);
    // Before a save's bytes are put in place: when the save holds what the marks describe, the
    // session vouches for them (and for the file still in place, when that one does too) and
    // returns once that is in the session file (true), so that a program that dies right after
    // the write starts from it as its own. Does nothing without marks. Thread-safe.
    bool vouchForStateFile(const QString &fingerprint, quint64 save,
                           const std::optional<QString> &inPlace = std::nullopt, quint64 inPlaceSave = 0);
    // After a good write: the file on disk now. Writes only when that changes what is vouched for.
    // Thread-safe.
    void stateFileWritten(const QString &fingerprint, quint64 save);

    // Set from a sign-out (or deletion) until the signed-out state is on disk: the state file may
    // still hold the former account's data, and a start puts the signed-out state in its place
    // before anything else.
    [[nodiscard]] bool isResetPending() const { return m_saved.resetPending; }
    // Another account signs in over this one's state: the reset stays to do as after a sign-out.
    void beginReset();
    // The signed-out state has reached the disk.
    void resetWritten();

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
    // Forgets everything: token, account, owner, the synchronisation marks and the state file's
    // fingerprints; the reset stays to do (isResetPending()) until resetWritten().
    void signOut();
    // Records the synchronisation marks together, and with them, in the same write, from which save
    // on the state file holds at least what they describe (see setStateFileCoveringFrom()): a
    // fingerprint of an older file is dropped, so that a program that dies before its newest state
    // reaches the disk never finds marks that vouch for an older file.
    void synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                const std::optional<QSet<QString>> &contactIds,
                std::optional<quint64> stateFileCoveringFrom = std::nullopt);
    // Replaces the contact ids beside the marks.
    void setSyncedContactIds(const std::optional<QSet<QString>> &contactIds);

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
        bool resetPending = false;
        bool hasMarks() const { return syncedAt != 0 || syncedFingerprint || syncedContactIds; }
    };
    // What the session vouches for of the state file (see vouchesForStateFile()), kept by the
    // writer, which both the GUI thread and the state store's worker reach.
    struct StateFileTrust {
        struct Entry {
            QString fingerprint;
            quint64 save = 0; // the state store's number; 0: the file loaded at the start
            bool operator==(const Entry &) const = default;
        };
        std::optional<Entry> written;
        std::optional<Entry> pending;
        std::optional<quint64> coveringFrom = 0;
        bool operator==(const StateFileTrust &) const = default;
    };

    static std::optional<Saved> parse(const QByteArray &bytes, StateFileTrust &trust);
    static QByteArray encode(const Saved &saved, const StateFileTrust &trust);
    void publish(std::optional<Account> account);
    void write();
    void writeCredential();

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
