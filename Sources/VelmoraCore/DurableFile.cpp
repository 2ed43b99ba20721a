/*
 * Writes a file's new contents by creating a uniquely named temporary beside it, writing and
 * syncing it, renaming it over the target and then syncing the folder, and removes temporaries
 * left behind. The system calls go through a Calls table, so replace, writeAll and syncFolder can
 * run on other functions than the ones systemCalls gives. temporaryNameFor and isTemporaryName
 * share the mark and the digit count, so every name the one makes is recognised by the other.
 */
#include "DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace DurableFile {

namespace {

// The mark that only the writers' new files carry.
constexpr char temporaryMark[] = ".verbly-new-";
constexpr qsizetype temporaryDigits = 16;

int systemOpen(const char *path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

} // namespace

// Errors saying this file or file system cannot be synced; callers treat them as success, not
// failure.
bool cannotSync(int error) {
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// Returns 0 also when the folder cannot be opened, and the errno of a failed fsync otherwise.
int syncFolder(const QByteArray &folder, const Calls &calls) {
    const int fd = calls.open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int error = 0;
    if (calls.fsync(fd) != 0 && !cannotSync(errno))
        error = errno;
    calls.close(fd);
    return error;
}

const Calls &systemCalls() {
    static const Calls calls{systemOpen, ::write, ::fsync, ::fchmod, ::close, ::rename, ::unlink};
    return calls;
}

// Loops over short writes: for 10 bytes, a write of 4 is followed by one of the remaining 6. EINTR
// retries, and a write of zero bytes gives EIO so the loop cannot spin.
int writeAll(int fd, const char *data, size_t size, const Calls &calls) {
    while (size > 0) {
        const ssize_t written = calls.write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        size -= size_t(written);
    }
    return 0;
}

// Returns 0 on success; a positive errno when the file was not replaced (the temporary is
// unlinked); a negative errno when it was replaced but the folder's sync failed.
int replace(const QByteArray &file, const std::function<QByteArray()> &temporaryName, const QByteArray &folder,
            const QByteArray &bytes, mode_t mode, const Calls &calls) {
    // The new file under a name nobody else uses.
    QByteArray temporary;
    int fd = -1;
    // Only EEXIST tries a new name, up to 101 attempts in all; any other error returns at once.
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporaryName();
        fd = calls.open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 100))
            return errno;
    }
    int error = 0;
    // Created private; then exactly the mode asked for, whatever the umask.
    if (mode != 0600 && calls.fchmod(fd, mode) != 0)
        error = errno;
    if (error == 0)
        error = writeAll(fd, bytes.constData(), size_t(bytes.size()), calls);
    // The bytes are on the disk before the name is: a crash after the rename never finds an
    // empty or partial file under it.
    if (error == 0 && calls.fsync(fd) != 0 && !cannotSync(errno))
        error = errno;
    // An EINTR from close is not counted as a failure.
    if (calls.close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && calls.rename(temporary.constData(), file.constData()) != 0)
        error = errno;
    if (error != 0) {
        calls.unlink(temporary.constData());
        return error;
    }
    return -syncFolder(folder, calls);
}

// For file "f": "f.verbly-new-", then 16 lowercase hex digits, zero-padded on the left, then
// ".tmp".
QByteArray temporaryNameFor(const QByteArray &file) {
    return file + temporaryMark +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(temporaryDigits, '0') +
           ".tmp";
}

bool isTemporaryName(const QString &name, const QString &fileName) {
    const QString prefix = fileName + QLatin1String(temporaryMark);
    // The length must be exactly the prefix, 16 digits and the 4 characters of ".tmp".
    if (name.size() != prefix.size() + temporaryDigits + 4 || !name.startsWith(prefix) || !name.endsWith(u".tmp"))
        return false;
    const QStringView digits = QStringView(name).mid(prefix.size(), temporaryDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

// Matches fileName, a dot, and exactly 13 digits or lowercase letters.
bool isEarlierTemporaryName(const QString &name, const QString &fileName) {
    constexpr qsizetype earlierDigits = 13;
    if (name.size() != fileName.size() + 1 + earlierDigits || !name.startsWith(fileName) ||
        name.at(fileName.size()) != u'.')
        return false;
    const QStringView digits = QStringView(name).mid(fileName.size() + 1);
    return std::all_of(digits.begin(), digits.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z'); });
}

QStringList removeTemporaries(const QByteArray &file, bool earlierToo) {
    QStringList removed;
    const QFileInfo info(QFile::decodeName(file));
    const QString folder = info.absolutePath();
    const QString name = info.fileName();
    // The pattern only narrows the list; each candidate is still checked by its exact shape, and
    // lstat keeps symlinks and folders from being removed. Only paths actually unlinked are
    // returned.
    const QStringList candidates =
        QDir(folder).entryList({name + QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &candidate : candidates) {
        if (!isTemporaryName(candidate, name) && !(earlierToo && isEarlierTemporaryName(candidate, name)))
            continue;
        const QString stale = folder + QLatin1Char('/') + candidate;
        const QByteArray encoded = QFile::encodeName(stale);
        struct stat entry {};
        if (::lstat(encoded.constData(), &entry) != 0 || !S_ISREG(entry.st_mode))
            continue;
        if (::unlink(encoded.constData()) == 0)
            removed.append(stale);
    }
    return removed;
}

} // namespace DurableFile
