// Replacing a file so that a reader, a crash or a power cut at any moment finds either the old
// file or the whole new one: the new bytes go into a file of their own beside it, reach the disk,
// and only then take the old file's name; the folder is synced after, so that the rename is on
// disk too.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

namespace DurableFile {

// The system calls a replacement makes, in a table so that a test can see their order.
struct Calls {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void *data, size_t size);
    int (*fsync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*close)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
};
[[nodiscard]] const Calls &systemCalls();

// Whether the errno of a sync says that the file system cannot sync at all (EINVAL, ENOTSUP or
// EOPNOTSUPP, ENOSYS: some FUSE and network file systems), which counts as done: nothing would ever
// make it work, and holding writes back for it would stop saving for good. Any other errno (EIO and
// the like) is a sync that failed.
[[nodiscard]] bool cannotSync(int error);

// Writes all `size` bytes at `data` to `fd`, going on after an interruption: 0, or the errno of the
// write that failed (EIO for one that wrote nothing).
int writeAll(int fd, const char *data, size_t size, const Calls &calls = systemCalls());

// Writes the bytes into a new file beside `file`, named by `temporaryName` (a name that is taken
// already gets the next one it gives, up to 100 times), with the permissions `mode`, syncs them,
// renames it to `file` and syncs `folder`, the folder of both. The new file is removed when
// anything before the rename fails. 0; the errno of the call that failed, and `file` is as it was;
// or, when only the folder's sync failed after the rename, that errno negated: the new bytes are in
// place, but a power cut may still bring the old file back. (A file system that cannot sync counts
// as done: cannotSync().)
int replace(const QByteArray &file, const std::function<QByteArray()> &temporaryName, const QByteArray &folder,
            const QByteArray &bytes, mode_t mode, const Calls &calls = systemCalls());

// Syncs `folder`, so that a rename in it is on the disk too: 0, or the errno of the sync that failed. A
// folder that cannot be opened for reading cannot be synced and is let be; a file system that cannot
// sync folders counts as done (cannotSync()).
int syncFolder(const QByteArray &folder, const Calls &calls = systemCalls());

// The names of the new files the program's writers put beside a file: "<file>.verbly-new-<16 hex
// digits>.tmp", a random one each time. Only such files are ever swept away.
[[nodiscard]] QByteArray temporaryNameFor(const QByteArray &file);
[[nodiscard]] bool isTemporaryName(const QString &name, const QString &fileName);
// The names an earlier version's writer gave its new files beside a file: "<file>." and 13 characters
// of 0-9 and a-z.
[[nodiscard]] bool isEarlierTemporaryName(const QString &name, const QString &fileName);
// Removes the new files that writers killed while writing left beside `file` (regular files with such
// a name, nothing else; with `earlierToo`, also those of the earlier version's form); returns the paths
// removed.
QStringList removeTemporaries(const QByteArray &file, bool earlierToo = false);

} // namespace DurableFile
