// The signed-in session between launches: token, account, owner of the local state and the
// marks of the last synchronisation, kept in "session.json" with the token in the credential store.
//
// Beside them the session keeps a record of each state file it vouches for (the file written last,
// and the one about to take its name): the file's fingerprint, whose state it holds and the
// synchronisation marks that file holds. A record is in the session file before its state file takes
// its name, so that a start that finds the file (after a kill or a power cut at any moment) takes the
// owner and the marks from the record that matches it; a file that no record matches is not this
// computer's own newest file and is merged with the account's whole state.
#pragma once

#include "Account.h"
#include "CredentialStore.h"
#include "DurableFile.h"
#include "Sync.h"
#include "Timings.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Keyring;

class SessionStore final : public QObject {
    Q_OBJECT
public:
    // Loads the session file at path, removes what a write killed before its rename left beside it,
    // and asks the credential store for the signed-in account's token (see isAskingKeyring()). The
    // calls that write the file are the system's unless given (a test sees their order); a failed
    // write waits as a failed write of the state file does (Timings::stateWriteRetryFirst, doubling
    // up to stateWriteRetryLongest).
    SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent = nullptr,
                 const DurableFile::Calls &calls = DurableFile::systemCalls(), const Timings &timings = {});
    ~SessionStore() override;

    // Returns when every record written before the call is in the file (or its write failed; a
    // record whose write failed is tried once more); true when the newest record is in the file.
    // Writes run on the store's own thread; a failed write is tried again by itself, sooner when the
    // state file writes again; destroying the store writes the last record first.
    bool flush();
    // The system's reason why the last write of the session file failed; empty after a good one.
    [[nodiscard]] QString writeFailure() const;

    // The location of the session file.
    [[nodiscard]] QString url() const { return m_path; }

    // The signed-in account; none while signed out or expired. The account of the session file is
    // signed in from the start, also while the keyring is asked for its token.
    [[nodiscard]] const std::optional<Account> &account() const { return m_saved.account; }
    // The session token while an account is signed in; none otherwise, even if one is stored, none
    // while the keyring has not answered yet, and none while the token is an earlier version's
    // keyring item that the service has not confirmed.
    [[nodiscard]] std::optional<QString> token() const;

    // --- The keyring ----------------------------------------------------------------------------
    // The keyring is asked for the signed-in account's token at the start, on a thread of its own,
    // and may take its time (an unlock prompt waits for the user): until it answers, the account is
    // shown but nothing can be sent for it. When it cannot be read (locked, its prompt dismissed,
    // its service gone or failing), the run is expired and the account is held: the session file
    // keeps it, and the account comes back when the keyring is read again (askKeyringAgain(), or the
    // next start). A held account is let go when another account's sign-in begins.
    //
    // Whether an answer of the keyring about the token is awaited (keyringAnswered() follows it).
    [[nodiscard]] bool isAskingKeyring() const { return m_keyringAsked != 0; }
    // The account this run could not read the keyring for, and whether the keyring is locked (else
    // it could not be reached); none otherwise.
    struct Held {
        QString email;
        bool locked = false;
        bool operator==(const Held &) const = default;
    };
    [[nodiscard]] std::optional<Held> held() const;
    // Asks the keyring once more for a held account's token, without a prompt: when it can be read
    // now, the account is signed in again (or expired, when the keyring holds no token of it).
    void askKeyringAgain();
    // A token an earlier version kept in the keyring without the account it signs in: used for nothing
    // before the service has named the signed-in account for it (confirmToken()); none otherwise.
    [[nodiscard]] std::optional<QString> unconfirmedToken() const;
    // The service named this account, the signed-in one, for the unconfirmed token: the token its
    // answer holds is the token from now on (as an account check's is), kept in the keyring in the
    // current form.
    void confirmToken(const VerblySession &answer);
    // The service named another account for the unconfirmed token, or refused it: it leaves the
    // keyring, and the session is expired.
    void rejectUnconfirmedToken();
    // The e-mail of the account that last signed in on this computer.
    [[nodiscard]] const std::optional<QString> &owner() const { return m_saved.owner; }
    // The service's state stamp of the last synchronisation; 0 when never synchronised.
    [[nodiscard]] qint64 syncedAt() const { return m_saved.marks.syncedAt; }
    // The fingerprint of the state the service held at syncedAt, when known.
    [[nodiscard]] const std::optional<QString> &syncedFingerprint() const { return m_saved.marks.syncedFingerprint; }
    // The ids of the contacts in the state the service held at syncedAt; none when unknown.
    [[nodiscard]] const std::optional<QSet<QString>> &syncedContactIds() const {
        return m_saved.marks.syncedContactIds;
    }

    // The synchronisation marks that a state holds, and the account whose state it is (none: the
    // signed-out state, which holds no account's).
    struct Marks {
        std::optional<QString> owner;
        qint64 syncedAt = 0;
        std::optional<QString> syncedFingerprint;
        std::optional<QSet<QString>> syncedContactIds;
        // Of each contact and of the profile in the state the marks describe; none when unknown.
        std::optional<SharedFingerprints> syncedShared;
        [[nodiscard]] bool isEmpty() const { return syncedAt == 0 && !syncedFingerprint && !syncedContactIds && !syncedShared; }
        // No marks, of the owner's state.
        [[nodiscard]] static Marks none(const std::optional<QString> &owner) {
            Marks marks;
            marks.owner = owner;
            return marks;
        }
        bool operator==(const Marks &) const = default;
    };
    // The current marks, with the owner of the state they describe.
    [[nodiscard]] const Marks &marks() const { return m_saved.marks; }

    // --- States sent whose answer never came ------------------------------------------------------
    // Before an upload of the owner's state goes: its fingerprints join those of the states sent since
    // the marks (the service may hold any of them, answered or not), and the session file is written.
    // Returns the number of that write (see hasWritten()), and whether the state joined them (it was
    // not there from an earlier try). New marks (synced()) replace them all.
    struct Sending {
        quint64 write = 0;
        bool added = false;
    };
    Sending sending(const SharedFingerprints &sent);
    // An upload the service never took (it never arrived, or was answered with a refusal): the state
    // it added leaves the list again, which so stays as short as the uploads whose fate is unknown.
    void notTaken(const SharedFingerprints &sent);
    // The service still holds the state of the marks: none of the states sent since took.
    void noneTaken();
    [[nodiscard]] const QList<SharedFingerprints> &sentSinceMarks() const { return m_saved.sent; }
    // Whether the write of that number (or a later one) has ended, in place or failed; writeEnded()
    // is emitted after every write.
    [[nodiscard]] bool hasWritten(quint64 write) const;

    // --- The state file -----------------------------------------------------------------------------
    // What a record says of the state file with this fingerprint (StateStore::fingerprintOf()); none
    // when no record vouches for it.
    [[nodiscard]] std::optional<Marks> stateFileRecord(const QString &fingerprint) const;
    [[nodiscard]] bool vouchesForStateFile(const QString &fingerprint) const {
        return stateFileRecord(fingerprint).has_value();
    }
    // Whether the session records anything of a state file or the service (marks or records).
    [[nodiscard]] bool knowsAnyMarks() const;
    // The ids of every contact that the owner's state on the service is known to have held, at any
    // synchronisation since the owner signed in here: for a state that did not come from a file the
    // session vouches for (an older copy brought back still holds contacts deleted since, which must
    // not come back as made here).
    [[nodiscard]] QSet<QString> knownContactIds() const;
    // At the start, once the state file is read: the run's state holds these marks (the current ones
    // from now on), and its saves do too until the marks move on. Only the record of the file found
    // (its fingerprint; none when the state did not come from a file the session vouches for) is
    // kept. Writes when that changes the session file.
    void startRun(const std::optional<QString> &foundFingerprint, const Marks &marks);
    // At the start, when the state file cannot be read yet (a link into a folder not mounted yet):
    // the records stay as they are until startRun() once it is read, and the run starts with no marks
    // (the owner's, with the contact ids known), so that its first download brings the whole state.
    void startUnread();
    // Before a save's bytes take the state file's name (the state store's worker): records them, with
    // the owner and the marks their save holds, and returns 0 once that record is in the session file,
    // or the errno of the write that failed (the state file must then not take the new bytes). A save
    // that holds no account's state and no marks needs no record. Thread-safe.
    // `stateFolder`: the folder the state file is written in. A record in place whose folder could not
    // be synced counts when both files are on one file system (a rename never outlives an earlier one
    // there); otherwise the state file waits until the record is durable.
    int stateFileLanding(const QString &fingerprint, quint64 save, const QString &stateFolder = {});
    // Whether two folders lie on one file system, for that rule: by their devices unless given (a test's
    // disk). Given before anything is saved.
    using SameFileSystem = std::function<bool(const QString &first, const QString &second)>;
    void setSameFileSystem(SameFileSystem check) { m_sameFileSystem = std::move(check); }
    // After the save's bytes took the name: once their folder is synced too (durable), the records of
    // older files are dropped (a power cut can no longer bring one back), and a pending reset is done
    // when the save holds the signed-out state or a later one. Thread-safe.
    void stateFileLanded(const QString &fingerprint, quint64 save, bool durable);

    // --- The reset after a sign-out -----------------------------------------------------------------
    // Set from a sign-out (or a deletion, or another account's sign-in over this one's state) until a
    // state file that holds the signed-out state (or a later one) is on disk: a start that finds a
    // file no record vouches for takes it for the former account's, and puts the signed-out state in
    // its place. Thread-safe.
    [[nodiscard]] bool isResetPending() const;
    // Another account signs in over this one's state: the marks and the records go, and the reset
    // waits until the signed-out state is on disk.
    void beginReset();
    // From this save on the state holds no account's (the signed-out state): its saves hold no marks,
    // and the reset is done once one of them is on disk.
    void stateReset(quint64 save);

    // Grows by one at every sign-in, expiry and sign-out. Work that started under one
    // session compares it afterwards to learn whether that session is still the current one.
    [[nodiscard]] quint64 generation() const { return m_generation; }

    // At a sign-in, before anything of the account's state is saved: its e-mail becomes the owner, and
    // the saves from `fromSave` on hold its state, so that the session file names it, with the record
    // of each such state file, before that file takes its name. Nothing changes when it is the owner.
    void signingIn(const QString &email, quint64 fromSave);
    // The sign-in failed before any save from `fromSave` on: the owner and marks from before it come
    // back, for the saves from `fromSave` on.
    void signInAbandoned(const std::optional<QString> &owner, const Marks &marks, quint64 fromSave);
    // Stores the new session's token and account, makes its e-mail the owner and publishes
    // the account. The synchronisation marks stay as they are.
    void signedIn(const VerblySession &session);
    // Replaces the signed-in account (and the token, when one is given) only while an account
    // with exactly the same e-mail is signed in; otherwise does nothing and writes nothing.
    void update(const Account &account, const std::optional<QString> &token = std::nullopt);
    // Drops token and account; the owner and the synchronisation marks stay.
    void expire();
    // Forgets everything: token, account, owner, the synchronisation marks and the records of state
    // files; the reset stays to do (isResetPending()) until the signed-out state is on disk.
    void signOut();
    // Records new marks of the owner's state. The saves from `fromSave` on hold them (none: no save
    // does yet; setStateFileCoveringFrom() says from which one); a state file written from such a save
    // is recorded with them, in the same session write.
    void synced(const Marks &marks, std::optional<quint64> fromSave);
    void synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                const std::optional<QSet<QString>> &contactIds, const std::optional<QString> &owner,
                std::optional<quint64> fromSave) {
        synced(Marks{owner, syncedAt, fingerprint, contactIds, std::nullopt}, fromSave);
    }
    // The same for marks that every save holds, of the owner's state.
    void synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                const std::optional<QSet<QString>> &contactIds) {
        synced(syncedAt, fingerprint, contactIds, m_saved.owner, 0);
    }
    // The marks recorded last are held from this save on.
    void setStateFileCoveringFrom(quint64 save);

signals:
    // Emitted after every assignment of the published account, also when it did not change.
    void accountChanged();
    // The keyring answered (or a sign-in, an expiry or a sign-out made its answer moot).
    void keyringAnswered();
    // Writing the session file started failing, or works again (see writeFailure()).
    void writeFailureChanged();
    // A write of the session file ended (see hasWritten()).
    void writeEnded();

private:
    struct Saved {
        std::optional<QString> token;
        std::optional<Account> account;
        std::optional<QString> owner;
        Marks marks; // the current ones; their owner is whose state the run holds
        QSet<QString> knownContacts; // see knownContactIds()
        // The account whose token this run could not read from the keyring: not signed in, but kept
        // in the file for the next start.
        std::optional<Account> heldAccount;
        QList<SharedFingerprints> sent; // see sentSinceMarks()
    };
    // A state file the session vouches for.
    struct FileRecord {
        QString fingerprint;
        quint64 save = 0; // the state store's number; 0: the file loaded at the start
        Marks marks;
        bool operator==(const FileRecord &) const = default;
    };
    // What the session file says of state files, kept by the writer, which both the GUI thread and
    // the state store's worker reach.
    struct Files {
        QList<FileRecord> records;
        bool resetPending = false;
        bool operator==(const Files &) const = default;
    };

    static std::optional<Saved> parse(const QByteArray &bytes, Files &files);
    static QByteArray encode(const Saved &saved, const Files &files);
    void publish(std::optional<Account> account);
    void write();
    void writeCredential();
    // Asks the keyring for the token of `account`; `mayAsk`: it may prompt to be unlocked.
    void askKeyring(bool mayAsk);
    void keyringRead(quint64 ask, const CredentialStore::Found &found);
    // The answer to wait for is no longer of use.
    void stopAskingKeyring();

    QString m_path;
    std::unique_ptr<Keyring> m_keyring;
    SameFileSystem m_sameFileSystem;
    Saved m_saved;
    // What the credential store holds as far as this store knows (an item, or none): unknown until
    // it was read, or a write or removal was asked; a failed write makes it unknown again, so that
    // the next write tries again.
    std::optional<std::optional<QString>> m_credential;
    std::optional<QString> m_unconfirmedToken; // see unconfirmedToken()
    // The keyring's answer awaited (its number; 0: none), and whether the keyring was found locked.
    quint64 m_keyringAsked = 0;
    quint64 m_keyringAsks = 0;
    bool m_keyringLocked = false;
    // While the constructor runs: what a keyring that answers at once says needs no write.
    bool m_loading = false;
    quint64 m_generation = 0;
    class Writer;
    std::unique_ptr<Writer> m_writer;
};
