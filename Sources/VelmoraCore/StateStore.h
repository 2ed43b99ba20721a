// Keeps the user's StoredState in one JSON file, the state file.
//
// `load()` reads the file once at start. `save()` hands the state to the store's own worker
// thread, which encodes it and replaces the file atomically; it costs the caller only a copy of
// the implicitly shared value. When saves arrive faster than the disk takes them, the worker skips
// to the newest state, so the file always ends as the state of the last save. `flush()` waits until
// everything saved before it is on disk.
//
// A write that fails (no room on the disk, a folder that cannot be written, a folder where the
// file should be) loses nothing: the bytes of the newest state stay to be written, and are
// written again (not encoded again) on a retry timer that backs off from `stateWriteRetryFirst`
// to `stateWriteRetryLongest`, and at every flush; a newer save takes their place. The first
// failure after a good write (or after the start) is logged and handed to the failure handler
// once; a write that succeeds ends the stretch and calls the recovery handler.
//
// A state file kept as a symbolic link (a dotfiles or synced folder) stays a link: the file is
// written where the chain of links ends, also when that file does not exist yet. A folder the
// link leads to is never made: while it is missing (a network folder not mounted yet), saving
// fails and is retried as any failed write is. When it is missing at load, the file there may
// well exist: nothing is written there before it has been read; once it can be, a usable file
// there goes to the found handler and writing waits for the caller's merge (saveMerged()).
//
// A file that exists but cannot be used (old format, undecodable, unreadable) is never replaced:
// it is set aside as "state-before-sync-<milliseconds>.json" in the same folder (for a link: a
// copy beside the file the link leads to, and the link stays). When even that fails, the store
// stops writing to the path for the rest of the run and logs one warning.
#pragma once

#include "DurableFile.h"
#include "Models.h"
#include "Timings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class StateStore {
public:
    // Puts the bytes at the path as one whole file; returns 0, the errno of the call that failed,
    // or that errno negated when only the folder's sync failed after the new file took its place
    // (DurableFile::replace()).
    using FileWriter = std::function<int(const QString &path, const QByteArray &bytes)>;
    // Told of the first failed write of a stretch: the state file's folder and the system's
    // reason ("No space left on device"). Called on the store's worker thread.
    using FailureHandler = std::function<void(const QString &folder, const QString &reason)>;
    // Told when a write succeeds after a stretch of failures. Called on the store's worker thread.
    using RecoveryHandler = std::function<void()>;
    struct FileMark;
    // Told after every good write, of the file now in place (see fileFingerprint()), and whether its
    // name is on the disk too (false: the folder could not be synced, and a power cut may still bring
    // the older file back). Called on the store's worker thread.
    using WrittenHandler = std::function<void(const FileMark &written, bool durable)>;
    // Told before the bytes of a save are put in place, with their fingerprint and the save's
    // number; the write waits until it returns 0, and counts as failed with any other errno it
    // returns (the bytes stay to be written again), in the folder it names in `where`. Called on the
    // store's worker thread.
    using LandingHandler = std::function<int(const FileMark &about, QString &where)>;
    // Told, once, that the file at the end of a link that could not be reached at load can be read
    // now, with the usable state it holds: nothing is written until saveMerged() hands over the state
    // to write in its place. None: no usable file was there (none at all, or one set aside), and the
    // saved state was written there. Called on the store's worker thread.
    using FoundHandler = std::function<void(std::optional<StoredState> found)>;

    // While writes fail: where and why, and what is not on disk.
    struct Problem {
        QString folder;          // the folder of the failed write (for a link: where it leads)
        QString reason;          // the system's reason of the last failure
        int unsavedChanges = 0;  // saves not on disk
        qint64 lastWritten = 0;  // milliseconds since 1970 of the last good write; 0: none in this run
    };

    // Syncs a folder, so that a rename in it is on the disk too; 0 or the errno
    // (DurableFile::syncFolder()).
    using FolderSyncer = std::function<int(const QString &folder)>;

    // The retry delays come from the timings; the writer is writeFile() and the folder syncer
    // DurableFile::syncFolder() unless given, and the calls that set an unusable file aside (its rename,
    // or its copy's creation, bytes and sync) are the system's unless given. A file put in place whose
    // folder could not be synced is not written again: its folder is synced again (on the retry timer,
    // and before the next file takes its place), and the written handler hears it is durable once that
    // works.
    explicit StateStore(QString path, const Timings &timings = {}, FileWriter writer = {},
                        FolderSyncer folderSync = {}, const DurableFile::Calls &setAsideCalls = DurableFile::systemCalls());
    // Waits for the pending write, then stops the worker.
    ~StateStore();
    StateStore(const StateStore &) = delete;
    StateStore &operator=(const StateStore &) = delete;

    const QString &path() const { return m_path; }

    // How load() ended.
    enum class LoadOutcome {
        usableFile, // the state came from the file, which stays as it was
        noFile,     // nothing at the path: the default state
        setAside,   // the file could not be used and was set aside (or, when even that failed, is
                    // left in place and never written): the default state
        unreachable, // a link whose end cannot be reached (its folder is missing): the default
                     // state; saving fails until the file there has been read (setFoundHandler())
    };

    // The stored state, or the default state when there is no usable file. When asked, tells how
    // it ended, so that the caller knows whether the state is the one it saved last.
    StoredState load(LoadOutcome *outcome = nullptr);
    // Schedules the state to be written; returns at once, with the save's number (counted from 1
    // in this store). Thread-safe.
    quint64 save(const StoredState &state);
    // The same for the state merged with what the found handler was given; writing goes on.
    quint64 saveMerged(const StoredState &state);
    // Returns when every state saved before the call is written, or its write has failed; true
    // when everything saved is on disk. Whatever is not on disk yet is tried once more by an
    // attempt that starts after the call (also when a retry is under way when it comes).
    bool flush();
    // Replaces a handler; once this returns, the old one is not called any more.
    void setFailureHandler(FailureHandler handler);
    void setRecoveryHandler(RecoveryHandler handler);
    void setWrittenHandler(WrittenHandler handler);
    void setLandingHandler(LandingHandler handler);
    void setFoundHandler(FoundHandler handler);
    // The fingerprint (fingerprintOf()) of the file as this store last knew it on disk: the bytes
    // a usable file held when load() read it, or the bytes of the last good write. None before
    // either. Thread-safe. A caller that keeps it can tell at the next start whether the file is
    // still the one written here, or a copy put in its place since (a backup brought back, a
    // synced folder's older version, another computer's file).
    struct FileMark {
        QString fingerprint;
        quint64 save = 0; // the number of the save whose bytes these are; 0: loaded
        QString folder;   // where the file is written (at the end of its links); told at landing
    };
    [[nodiscard]] std::optional<FileMark> fileFingerprint() const;
    // The Base64 BLAKE2b-256 digest of a state file's bytes.
    static QString fingerprintOf(const QByteArray &bytes);
    // The current stretch of failed writes, if there is one. Thread-safe.
    [[nodiscard]] std::optional<Problem> problem() const;

    // True after a file that could not be used could not be set aside either: this store then
    // leaves the path alone.
    bool isWritingBlocked() const;

    // The names a set-aside file takes, in the state file's folder.
    static QString setAsideFileName(qint64 millis);

    // The store's own writer: follows a symbolic link at the path to the end of its chain, makes
    // the state file's own folder when it is missing (0700; never a folder a link leads to: a
    // missing one there fails the write), writes a new file beside the old one (0600 when there
    // was none; the old one's permissions otherwise), syncs it, renames it over the old one and
    // syncs the folder. The calls that write, sync and rename are the system's unless given.
    static int writeFile(const QString &path, const QByteArray &bytes,
                         const DurableFile::Calls &calls = DurableFile::systemCalls());
    // Whether a file name is one the writer gives its new file beside the file `fileName`.
    static bool isTemporaryName(const QString &name, const QString &fileName);

    // Reads and decodes the state file at `path` on a thread of its own, so that the program's
    // start-up goes on while its state is read. A later load() of a store on the same path takes
    // this reading, unless the file has changed since it was read; then it reads the file again.
    // The thread makes no QObject and logs nothing: what decoding has to say is logged by the
    // load() that takes the reading. One read-ahead exists at a time. The destructor waits for
    // the thread and drops a reading that nobody took.
    class ReadAhead {
    public:
        explicit ReadAhead(const QString &path);
        ~ReadAhead();
        ReadAhead(const ReadAhead &) = delete;
        ReadAhead &operator=(const ReadAhead &) = delete;

        // Returns once the file has been read (or at once after load() took the reading).
        void wait();

        struct Shared;

    private:
        std::shared_ptr<Shared> m_shared;
    };

private:
    // Sets an unusable file at the path aside (see above); false when it could not be, and the
    // path is then to be left alone.
    // What is set aside is on the disk (its bytes, and its name: `folderSync`) before it counts. A file
    // moved aside whose folder could not be synced after the move is set aside, but its new name may not
    // be on the disk yet: `unsyncedFolder` names that folder, and nothing is to be written to the path
    // before it syncs.
    static bool setAsideFile(const QString &path, const QString &reason, const FolderSyncer &folderSync,
                             const DurableFile::Calls &calls, QString &unsyncedFolder);
    // Removes the new files that writers killed while writing left beside the state file.
    void removeStaleTemporaryFiles() const;

    // The file's identity and version: it changes when the file is replaced or written.
    struct FileStamp {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 seconds = 0;
        qint64 nanoseconds = 0;
        uint mode = 0;
        bool operator==(const FileStamp &) const = default;
    };
    // What the file held: nothing, a usable state, or something unusable, and why.
    struct Reading {
        enum class Kind { noFile, usable, unusable, unreachable } kind = Kind::noFile;
        StoredState state;
        QString problem;
        int error = 0;             // unreachable: the system's error number
        QString unreachableFolder; // unreachable: the folder that cannot be reached
        QString fingerprint; // of the bytes read
        FileStamp stamp;     // when it was read
        QStringList warnings; // what decoding logs, when kept for load() (logStateWarnings())
    };
    // With `keepWarnings`, the decoding's log lines are kept in the reading instead of logged.
    static Reading read(const QString &path, bool keepWarnings = false);
    static FileStamp stampOf(const QString &path);

    struct Worker;
    QString m_path;
    std::unique_ptr<Worker> m_worker;
};
