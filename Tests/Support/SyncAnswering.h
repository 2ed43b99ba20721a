// System calls for a writer (DurableFile::Calls) on a file system whose sync answers with an errno of the
// test's choosing: a folder's sync (and, when asked, a file's too), the rest of the calls the system's.
// One per test program; its settings are static, as the calls are plain functions.
//
//   SyncAnswering::answer(ENOTSUP);                  // every folder's sync fails with ENOTSUP
//   StateStore store(path, {}, SyncAnswering::writer(), SyncAnswering::folderSyncer());
//   SyncAnswering::answer(0);                        // syncing works again
#pragma once

#include "DurableFile.h"
#include "StateStore.h"

#include <QFile>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>

struct SyncAnswering {
    // The errno a folder's sync answers with; 0: it syncs.
    static inline std::atomic<int> folderError = 0;
    // Files' syncs answer with it too.
    static inline std::atomic<bool> filesToo = false;
    static inline std::atomic<int> folderSyncs = 0;
    static inline std::atomic<int> renames = 0;

    static void answer(int error, bool files = false) {
        folderError = error;
        filesToo = files;
    }

    static const DurableFile::Calls &calls() {
        static const DurableFile::Calls table{open,
                                              DurableFile::systemCalls().write,
                                              fsync,
                                              DurableFile::systemCalls().fchmod,
                                              close,
                                              rename,
                                              DurableFile::systemCalls().unlink};
        return table;
    }
    // The state store's writer and folder syncer through these calls.
    static StateStore::FileWriter writer() {
        return [](const QString &path, const QByteArray &bytes) { return StateStore::writeFile(path, bytes, calls()); };
    }
    static StateStore::FolderSyncer folderSyncer() {
        return [](const QString &folder) { return DurableFile::syncFolder(QFile::encodeName(folder), calls()); };
    }

private:
    static inline std::mutex mutex;
    static inline QSet<int> folders; // open descriptors of folders

    static int open(const char *path, int flags, mode_t mode) {
        const int fd = DurableFile::systemCalls().open(path, flags, mode);
        if (fd >= 0 && (flags & O_DIRECTORY) != 0) {
            std::lock_guard lock(mutex);
            folders.insert(fd);
        }
        return fd;
    }
    static int fsync(int fd) {
        bool folder = false;
        {
            std::lock_guard lock(mutex);
            folder = folders.contains(fd);
        }
        if (folder)
            ++folderSyncs;
        if (const int error = folderError; error != 0 && (folder || filesToo)) {
            errno = error;
            return -1;
        }
        return DurableFile::systemCalls().fsync(fd);
    }
    static int rename(const char *from, const char *to) {
        ++renames;
        return DurableFile::systemCalls().rename(from, to);
    }
    static int close(int fd) {
        {
            std::lock_guard lock(mutex);
            folders.remove(fd);
        }
        return DurableFile::systemCalls().close(fd);
    }
};
