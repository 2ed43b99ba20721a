// Keeps the user's StoredState in one JSON file, the state file.
//
// `load()` reads the file once at start. `save()` hands the state to the store's own worker
// thread, which encodes it and replaces the file atomically; it costs the caller only a copy of
// the implicitly shared value. When saves arrive faster than the disk takes them, the worker skips
// to the newest state, so the file always ends as the state of the last save. `flush()` waits until
// everything saved before it is on disk.
//
// A file that exists but cannot be used (old format, undecodable, unreadable) is never replaced:
// it is set aside as "state-before-sync-<milliseconds>.json" in the same folder. When even that
// fails, the store stops writing to the path for the rest of the run and logs one warning.
#pragma once

#include "Models.h"

#include <QString>

#include <memory>

class StateStore {
public:
    explicit StateStore(QString path);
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
    };

    // The stored state, or the default state when there is no usable file. When asked, tells how
    // it ended, so that the caller knows whether the state is the one it saved last.
    StoredState load(LoadOutcome *outcome = nullptr);
    // Schedules the state to be written; returns at once. Thread-safe.
    void save(const StoredState &state);
    // Returns when every state saved before the call is written (or its write has failed).
    void flush();

    // True after a file that could not be used could not be set aside either: this store then
    // leaves the path alone.
    bool isWritingBlocked() const;

    // The names a set-aside file takes, in the state file's folder.
    static QString setAsideFileName(qint64 millis);

private:
    bool setAside(const QString &reason);

    struct Worker;
    QString m_path;
    std::unique_ptr<Worker> m_worker;
};
