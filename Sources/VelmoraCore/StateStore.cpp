#include "StateStore.h"

#include "DurableFile.h"
#include "Logging.h"
#include "ModelJson.h"
#include "ThreadHeap.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How many files are put in place while their folder cannot be synced (each one a power cut may still
// bring back, and the session keeps a record of each) before writing waits for the folder.
constexpr int maxUnsyncedWrites = 8;

// Keys that only the earlier format of the state file had at its top level.
bool isLegacy(const rapidjson::Document &document) {
    return document.IsObject() &&
           (document.HasMember("provider") || document.HasMember("notificationPreferences"));
}

// Makes the folder and its missing parents, private to the user; 0, or the errno of the call
// that failed.
int makeFolders(const QByteArray &folder) {
    struct stat info {};
    if (::stat(folder.constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno; // a file on the way (ENOTDIR), no access
    if (const qsizetype slash = folder.lastIndexOf('/'); slash > 0) {
        if (const int error = makeFolders(folder.left(slash)))
            return error;
    }
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

QByteArray folderOf(const QByteArray &file) {
    const qsizetype slash = file.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : file.left(slash);
}

// Where a chain of symbolic links starting at `file` ends: the file itself when it is no link.
// A link whose target does not exist ends there too. 0, or ELOOP for a chain that never ends.
int followLinks(QByteArray &file) {
    for (int hops = 0; hops < 40; ++hops) {
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlink(file.constData(), target.data(), size_t(target.size()));
        if (length < 0)
            return 0; // no link (or nothing there): the chain ends here
        target.truncate(length);
        file = target.startsWith('/') ? target : folderOf(file) + '/' + target;
    }
    return ELOOP;
}

} // namespace

bool StateStore::isTemporaryName(const QString &name, const QString &fileName) {
    return DurableFile::isTemporaryName(name, fileName);
}

QString StateStore::fingerprintOf(const QByteArray &bytes) {
    // BLAKE2b: several times faster than SHA-256 here, and a state file of 100,000 messages is
    // hashed at every start and after every write.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_256).toBase64());
}

int StateStore::writeFile(const QString &path, const QByteArray &bytes, const DurableFile::Calls &calls) {
    // A link stays a link: the file is written where its chain ends, beside that file.
    QByteArray file = QFile::encodeName(path);
    const QByteArray ownFolder = folderOf(file);
    if (const int error = followLinks(file))
        return error;
    const QByteArray folder = folderOf(file);
    // Only the state file's own folder is made when it is missing. A folder a link leads to is
    // the user's (a network folder not mounted yet, a removable disk): until it is there again,
    // the write fails and is retried.
    if (folder == ownFolder) {
        if (const int error = makeFolders(folder))
            return error;
    } else if (struct stat info{}; ::stat(folder.constData(), &info) != 0) {
        return errno;
    } else if (!S_ISDIR(info.st_mode)) {
        return ENOTDIR;
    }

    struct stat existing {};
    const bool replacing = ::stat(file.constData(), &existing) == 0 && S_ISREG(existing.st_mode);
    // The mode the user may have given the file; a new one is private.
    const mode_t mode = replacing ? mode_t(existing.st_mode & 07777) : mode_t(0600);
    return DurableFile::replace(file, [&file] { return DurableFile::temporaryNameFor(file); }, folder, bytes, mode,
                                calls);
}

struct StateStore::Worker {
    using Clock = std::chrono::steady_clock;

    Worker(QString path, const Timings &timings, FileWriter writer, FolderSyncer syncer, const DurableFile::Calls &calls)
        : path(std::move(path)), ownFolder(QFileInfo(this->path).absolutePath()), folder(ownFolder),
          firstRetry(std::max(timings.stateWriteRetryFirst, Timings::ms{1})),
          longestRetry(std::max(timings.stateWriteRetryLongest, firstRetry)),
          writer(writer ? std::move(writer)
                        : FileWriter([](const QString &file, const QByteArray &bytes) {
                              return StateStore::writeFile(file, bytes);
                          })), retryDelay(firstRetry),
          folderSync(syncer ? std::move(syncer) : FolderSyncer([](const QString &folder) {
              return DurableFile::syncFolder(QFile::encodeName(folder));
          })),
          setAsideCalls(calls), thread([this] { run(); }) {}

    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (awaitingMerge) {
                // The file at the end of the link is there again and its state is being merged
                // with the caller's: nothing is written until the merged state comes.
                finished = requested;
                retryNow = false;
                done.notify_all();
                if (stopping)
                    return;
                wake.wait(lock);
                continue;
            }
            std::optional<StoredState> next; // the newest state, to be encoded, or
            QByteArray bytes;                // the bytes whose write failed, written again as they are
            QByteArray superseded;
            bool retrying = false;
            if (pending) {
                next = std::move(pending);
                pending.reset();
                // A newer state takes the failed one's place: that one is never written now.
                superseded = std::exchange(unwritten, QByteArray());
                hasUnwritten = false;
            } else if (unsyncedFile && !hasUnwritten && !unreadTarget && !stopping &&
                       (retryNow || Clock::now() >= retryAt)) {
                // The newest file is in place, but its folder could not be synced: only the folder
                // is synced again, the file is not written again.
                retryNow = false;
                const FileMark mark = *unsyncedFile;
                const QString syncing = unsyncedFolder;
                lock.unlock();
                const int error = folderSync(syncing);
                lock.lock();
                if (error == 0)
                    madeDurable(lock, mark);
                else
                    backOff();
                continue;
            } else if ((hasUnwritten || unreadTarget) && (retryNow || Clock::now() >= retryAt)) {
                bytes = unwritten; // kept until it is on disk (none: only a look at the link's end)
                retrying = hasUnwritten;
                retryNow = false;
                ++requested; // a flush from now on waits for the end of this attempt
            } else {
                // Nothing under way: everything asked for so far is done.
                finished = requested;
                retryNow = false;
                done.notify_all();
                if (stopping)
                    return; // nothing left to write, or only bytes whose last attempt failed
                if (hasUnwritten || unreadTarget || unsyncedFile)
                    wake.wait_until(lock, retryAt);
                else
                    wake.wait(lock);
                continue;
            }
            QList<StoredState> stale = std::move(skipped);
            skipped.clear();
            const quint64 sequence = requested;
            const quint64 savesThen = saves;
            const bool unread = unreadTarget;
            const std::optional<FileMark> unsynced = unsyncedFile;
            const QString unsyncedAt = unsyncedFolder;
            const bool tooManyUnsynced = unsyncedWrites >= maxUnsyncedWrites;
            bool asideSynced = false; // the folder of a file moved aside was synced now
            writing = true;
            lock.unlock();
            stale.clear(); // release the shared data outside the lock
            superseded.clear();
            if (next) {
                bytes = encodeStoredState(*next);
                next.reset();
            }

            int error = 0;
            std::optional<Reading> found; // the file at the end of the link, there again
            bool leftAlone = false;       // an unusable file there that could not be set aside
            if (unread) {
                // The file at the end of the link has never been read: it is not replaced before.
                Reading reading = StateStore::read(path);
                switch (reading.kind) {
                case Reading::Kind::unreachable:
                    error = reading.error;
                    break;
                case Reading::Kind::noFile:
                    break; // a folder without the file: the first write makes it
                case Reading::Kind::unusable: {
                    QString unsynced;
                    leftAlone = !StateStore::setAsideFile(path, reading.problem, folderSync, setAsideCalls, unsynced);
                    if (!unsynced.isEmpty()) {
                        std::lock_guard relock(mutex);
                        asideUnsynced = unsynced;
                    }
                    break;
                }
                case Reading::Kind::usable:
                    found = std::move(reading);
                    break;
                }
            }

            QString written;
            QString refusedIn; // where the failure happened, when not the state file's folder
            bool durable = true; // the new file's name is on the disk too, not only in place
            QString writtenFolder; // where the file is written: the folder at the end of its links
            bool syncedBefore = false; // the folder of the file in place was synced before this write
            if (error == 0 && !found && !leftAlone && !bytes.isEmpty()) {
                QByteArray end = QFile::encodeName(path);
                writtenFolder = followLinks(end) == 0 ? QFile::decodeName(folderOf(end)) : ownFolder;
                const QString aside = [this] {
                    std::lock_guard relock(mutex);
                    return asideUnsynced;
                }();
                if (!aside.isEmpty()) {
                    // An unusable file was moved aside, but its new name is not on the disk yet: nothing
                    // takes its old name before it is, or a power cut could leave neither. Told as a
                    // refused save of that folder until it syncs.
                    error = folderSync(aside);
                    if (error != 0)
                        refusedIn = aside;
                    else
                        asideSynced = true;
                }
                if (error == 0 && unsynced) {
                    // The file in place first: its folder is synced before another file takes its
                    // place. While that keeps failing, only a few more files are put in place
                    // (each one a power cut may still bring back), then writing waits, told as a
                    // refused save.
                    const int syncError = folderSync(unsyncedAt);
                    if (syncError == 0) {
                        syncedBefore = true;
                        std::lock_guard handlers(handlerMutex);
                        if (writtenHandler)
                            writtenHandler(*unsynced, true);
                    } else if (tooManyUnsynced) {
                        error = syncError;
                        refusedIn = unsyncedAt;
                    }
                }
                written = fingerprintOf(bytes);
                if (error == 0) {
                    // Those told keep what a start needs to know the file as this store's own
                    // before it is in place; when they cannot, the file is not replaced.
                    std::lock_guard handlers(handlerMutex);
                    if (landingHandler)
                        error = landingHandler(FileMark{written, savesThen, writtenFolder}, refusedIn);
                }
                if (error == 0)
                    error = writer(path, bytes);
                if (error < 0) {
                    // In place, but its folder could not be synced: a power cut may still bring
                    // the older file back. Not a failed write: the next one syncs the folder again.
                    qCWarning(lcRepository, "Syncing the folder of %s failed: %s", qUtf8Printable(path),
                              qUtf8Printable(QString::fromLocal8Bit(std::generic_category().message(-error))));
                    error = 0;
                    durable = false;
                }
            }
            lock.lock();
            if (asideSynced)
                asideUnsynced.clear();
            if (syncedBefore && isUnsynced(*unsynced)) {
                unsyncedFile.reset();
                unsyncedWrites = 0;
            }
            if (!bytes.isEmpty() && error == 0 && !found && !leftAlone) {
                if (durable) {
                    unsyncedFile.reset();
                    unsyncedWrites = 0;
                } else {
                    unsyncedFile = FileMark{written, savesThen, writtenFolder};
                    unsyncedFolder = writtenFolder;
                    ++unsyncedWrites;
                }
            }
            if (unread && error == 0) {
                unreadTarget = false;
                if (found) {
                    // Held until the caller has merged it: what was to be written is older than
                    // that merge and is dropped.
                    awaitingMerge = true;
                    fingerprint = FileMark{found->fingerprint, 0, {}};
                } else if (leftAlone) {
                    // As at load: the path is left alone for the rest of the run.
                    blocked = true;
                    failing = false;
                    pending.reset();
                }
                if (found || leftAlone) {
                    bytes.clear();
                    unwritten.clear();
                    hasUnwritten = false;
                    retrying = false;
                }
            }
            const bool attempted = !bytes.isEmpty();
            if (attempted && error == 0)
                fingerprint = FileMark{written, savesThen, {}};
            lock.unlock();
            if (found) {
                std::lock_guard handlers(handlerMutex);
                if (foundHandler)
                    foundHandler(std::optional<StoredState>(std::move(found->state)));
                found.reset();
            } else {
                if (attempted || error != 0)
                    report(error, attempted && error == 0 ? std::optional<FileMark>(FileMark{written, savesThen, {}})
                                                          : std::nullopt,
                           durable, refusedIn); // before the flush waiting for this attempt returns
                else if (unread)
                    report(0); // the link's end can be reached again, and nothing waits
                if (unread && error == 0) {
                    // Read, and no usable file was there: the caller learns that its state took the place.
                    std::lock_guard handlers(handlerMutex);
                    if (foundHandler)
                        foundHandler(std::nullopt);
                }
            }
            lock.lock();
            writing = false;
            if (attempted && error == 0) {
                retryDelay = firstRetry;
                if (!durable)
                    backOff(); // its folder is synced again after a while
                if (retrying) {
                    unwritten.clear(); // the same bytes, now on disk
                    hasUnwritten = false;
                }
                writtenSaves = std::max(writtenSaves, savesThen);
                lastWritten = nowMillis();
            } else if (error != 0) {
                // Kept for the next attempt (a newer state that waits already takes their place).
                if (!retrying && !bytes.isEmpty()) {
                    unwritten = bytes;
                    hasUnwritten = true;
                }
                backOff();
            }
            lastFailed = error != 0 || awaitingMerge;
            finished = sequence;
            done.notify_all();
            lock.unlock();
            bytes.clear(); // released outside the lock
            lock.lock();
        }
    }

    // The next attempt after a while, longer each time.
    void backOff() {
        retryAt = Clock::now() + retryDelay;
        retryDelay = std::min(retryDelay * 2, longestRetry);
    }

    // Whether that file is the one in place whose folder could not be synced. Locked.
    bool isUnsynced(const FileMark &mark) const {
        return unsyncedFile && unsyncedFile->save == mark.save && unsyncedFile->fingerprint == mark.fingerprint;
    }

    // The folder of the file in place was synced: its name is on the disk too. Locked on entry and
    // on return.
    void madeDurable(std::unique_lock<std::mutex> &lock, const FileMark &mark) {
        if (!isUnsynced(mark))
            return;
        unsyncedFile.reset();
        unsyncedWrites = 0;
        retryDelay = firstRetry;
        lock.unlock();
        {
            std::lock_guard handlers(handlerMutex);
            if (writtenHandler)
                writtenHandler(mark, true);
        }
        lock.lock();
    }

    // Tells every good write, and the start and the end of a stretch of failures.
    // `wrote`: the file a good write put in place (none: only the link's end can be reached again).
    void report(int error, const std::optional<FileMark> &wrote = std::nullopt, bool durable = true,
                const QString &refusedIn = {}) {
        if (error == 0) {
            bool recovered = false;
            {
                std::lock_guard lock(mutex);
                recovered = failing;
                failing = false;
                reason.clear();
            }
            if (recovered)
                qCInfo(lcRepository, "Saving the state works again");
            std::lock_guard lock(handlerMutex);
            if (wrote && writtenHandler)
                writtenHandler(*wrote, durable);
            if (recovered && recoveryHandler)
                recoveryHandler();
            return;
        }
        const QString why = QString::fromLocal8Bit(std::generic_category().message(error));
        // Where the write failed: at the end of a link, that is the folder the link leads to.
        QByteArray end = QFile::encodeName(path);
        const QString where = !refusedIn.isEmpty()     ? refusedIn
                              : followLinks(end) == 0 ? QFileInfo(QFile::decodeName(end)).absolutePath()
                                                      : QString(ownFolder);
        {
            std::lock_guard lock(mutex);
            reason = why;
            folder = where;
            if (failing)
                return; // once per stretch of failures, not once per attempt
            failing = true;
        }
        qCWarning(lcRepository, "Saving the state failed: %s: %s", qUtf8Printable(path), qUtf8Printable(why));
        std::lock_guard lock(handlerMutex);
        if (failureHandler)
            failureHandler(where, why);
    }

    const QString path;
    const QString ownFolder; // the state file's own folder
    QString folder;          // where the last write failed
    const Timings::ms firstRetry;
    const Timings::ms longestRetry;
    const FileWriter writer;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::optional<StoredState> pending;
    // The bytes of the newest state when its write failed: written again at the next attempt
    // unless a newer state comes first.
    QByteArray unwritten;
    bool hasUnwritten = false;
    Clock::time_point retryAt;
    Timings::ms retryDelay;
    QList<StoredState> skipped;
    quint64 requested = 0; // attempts asked for: saves, and flushes while something is not on disk
    quint64 finished = 0;  // every attempt asked for up to this one has ended
    bool retryNow = false; // a flush wants the failed bytes tried at once
    bool writing = false;
    bool lastFailed = false;
    quint64 saves = 0;        // save() calls
    quint64 writtenSaves = 0; // of which the last good write held the newest
    qint64 lastWritten = 0;
    bool stopping = false;
    bool blocked = false;
    bool failing = false;
    // The state file is a link whose end could not be reached at load: before anything is
    // written there, the file there is read (a look at every attempt, or on the retry timer).
    bool unreadTarget = false;
    // That file was there and usable: its state went to the found handler, and nothing is written
    // until saveMerged() brings the merged state.
    bool awaitingMerge = false;
    QString reason;
    // Of the file as this store last knew it: the bytes it loaded or last wrote.
    std::optional<FileMark> fingerprint;
    // The file in place whose folder could not be synced after its rename, that folder, and how many
    // files were put in place since the last one whose folder was synced.
    std::optional<FileMark> unsyncedFile;
    QString unsyncedFolder;
    int unsyncedWrites = 0;
    // The folder an unusable file was moved aside in, while that folder could not be synced after the
    // move: every write waits until it can.
    QString asideUnsynced;
    const FolderSyncer folderSync;
    const DurableFile::Calls setAsideCalls;
    std::mutex handlerMutex;
    FailureHandler failureHandler;
    RecoveryHandler recoveryHandler;
    WrittenHandler writtenHandler;
    LandingHandler landingHandler;
    FoundHandler foundHandler;
    std::thread thread; // last: starts after every other member is ready
};

StateStore::StateStore(QString path, const Timings &timings, FileWriter writer, FolderSyncer folderSync,
                       const DurableFile::Calls &setAsideCalls)
    : m_path(std::move(path)),
      m_worker(std::make_unique<Worker>(m_path, timings, std::move(writer), std::move(folderSync), setAsideCalls)) {}

StateStore::~StateStore() {
    flush();
}

QString StateStore::setAsideFileName(qint64 millis) {
    return QStringLiteral("state-before-sync-") + QString::number(millis) + QStringLiteral(".json");
}

StateStore::FileStamp StateStore::stampOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileStamp{};
    return FileStamp{true,
                     quint64(info.st_dev),
                     quint64(info.st_ino),
                     qint64(info.st_size),
                     qint64(info.st_mtim.tv_sec),
                     qint64(info.st_mtim.tv_nsec),
                     uint(info.st_mode)};
}

StateStore::Reading StateStore::read(const QString &path, bool keepWarnings) {
    // Only the system's own calls here, and nothing logged: this runs on the read-ahead's thread
    // before the application object exists, where no QObject is to be made (QFile is one, and
    // the first use of Qt's logging makes one), nor Qt's data for the thread.
    Reading reading;
    reading.stamp = stampOf(path);
    auto unusable = [&](const QString &reason) {
        reading.kind = Reading::Kind::unusable;
        reading.problem = reason;
        return std::move(reading);
    };
    const auto systemReason = [](int error) {
        return QString::fromLocal8Bit(std::generic_category().message(error));
    };

    const QByteArray file = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(file.constData(), &info) != 0)
        return reading; // nothing there to protect; the first save creates the file
    if (S_ISLNK(info.st_mode)) {
        // A link into a folder that is not there (a network folder not mounted yet, a removable
        // disk) leads to a file that may well exist: it is not a missing file.
        QByteArray end = file;
        if (const int error = followLinks(end)) {
            reading.kind = Reading::Kind::unreachable;
            reading.error = error;
            reading.problem = systemReason(error);
            reading.unreachableFolder = QFile::decodeName(folderOf(end));
            return reading;
        }
        struct stat target {};
        if (::stat(end.constData(), &target) != 0) {
            const int error = errno;
            struct stat folder {};
            if (error == ENOENT && ::stat(folderOf(end).constData(), &folder) == 0 && S_ISDIR(folder.st_mode))
                return reading; // a link to a file not written yet, in a folder that is there
            reading.kind = Reading::Kind::unreachable;
            reading.error = error;
            reading.problem = systemReason(error);
            reading.unreachableFolder = QFile::decodeName(folderOf(end));
            return reading;
        }
    }

    const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return reading; // gone since
        return unusable(QStringLiteral("it cannot be read: ") + systemReason(error));
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
        ::close(fd);
        return reading; // a folder at the path: nothing there to protect
    }
    // Read into a buffer with room for the parser's padding, so that parsing in place does not
    // copy the whole file once more.
    QByteArray data;
    const qint64 expected = opened.st_size;
    if (expected > 0 && expected < qint64(std::numeric_limits<qsizetype>::max() / 2)) {
        data.reserve(qsizetype(expected) + 64);
        ThreadHeap::preferHugePages(data.data(), std::size_t(data.capacity()));
    }
    int readError = 0;
    // What the size promised, then whatever the file grew by meanwhile.
    qsizetype filled = 0;
    data.resize(data.capacity() > 0 ? qsizetype(expected) : 0);
    while (filled < data.size()) {
        const ssize_t got = ::read(fd, data.data() + filled, size_t(data.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            readError = got < 0 ? errno : 0;
            break;
        }
        filled += qsizetype(got);
    }
    data.resize(filled);
    while (readError == 0) {
        char more[64 * 1024];
        const ssize_t got = ::read(fd, more, sizeof more);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            readError = got < 0 ? errno : 0;
            break;
        }
        data.append(more, qsizetype(got));
    }
    ::close(fd);
    if (readError != 0)
        return unusable(QStringLiteral("it cannot be read: ") + systemReason(readError));

    // Fingerprinted beside the parse, which changes the bytes in place: from a copy, on a thread
    // of its own, joined before the reading is returned.
    std::jthread fingerprinting([&reading, copy = QByteArray(data.constData(), data.size())] {
        reading.fingerprint = fingerprintOf(copy);
    });
    StateDocument parsed;
    QString error;
    const bool parsedWell = parseStateInPlace(data, parsed, &error); // parses the bytes just read, in place
    fingerprinting.join();
    if (!parsedWell)
        return unusable(error);
    if (isLegacy(parsed.document))
        return unusable(QStringLiteral("it has an earlier format"));
    JsonResult<StoredState> state = readStoredState(parsed, keepWarnings ? &reading.warnings : nullptr);
    if (!state)
        return unusable(state.error());
    reading.kind = Reading::Kind::usable;
    reading.state = std::move(state).value();
    return reading;
}

struct StateStore::ReadAhead::Shared {
    QString path;
    std::optional<Reading> reading; // the thread's; anyone else's once it is joined
    std::mutex joinMutex;
    std::thread thread; // joined by whoever comes first: the taker or the destructor

    void join() {
        std::lock_guard lock(joinMutex);
        if (thread.joinable())
            thread.join();
    }
};

namespace {

// The one read-ahead under way, for load() to find.
std::mutex readAheadMutex;
std::weak_ptr<StateStore::ReadAhead::Shared> currentReadAhead;

} // namespace

StateStore::ReadAhead::ReadAhead(const QString &path) : m_shared(std::make_shared<Shared>()) {
    m_shared->path = path;
    // The thread only fills in the reading; it never touches the file beyond reading it.
    Shared *shared = m_shared.get();
    shared->thread = std::thread([shared] {
        ThreadHeap::preferHugePages(); // the decoded state fills this thread's heap
        shared->reading = StateStore::read(shared->path, true); // logged by load()
    });
    std::lock_guard lock(readAheadMutex);
    currentReadAhead = m_shared;
}

StateStore::ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(readAheadMutex);
        if (currentReadAhead.lock() == m_shared)
            currentReadAhead.reset();
    }
    m_shared->join();
    m_shared->reading.reset();
}

void StateStore::ReadAhead::wait() {
    m_shared->join();
}

StoredState StateStore::load(LoadOutcome *outcome) {
    LoadOutcome ignored;
    LoadOutcome &how = outcome ? *outcome : ignored;

    std::optional<Reading> reading;
    std::shared_ptr<ReadAhead::Shared> ahead;
    {
        std::lock_guard lock(readAheadMutex);
        ahead = currentReadAhead.lock();
        if (ahead && ahead->path == m_path)
            currentReadAhead.reset(); // taken once
        else
            ahead.reset();
    }
    if (ahead) {
        ahead->join();
        reading = std::exchange(ahead->reading, std::nullopt);
    }
    // A reading from before the file changed (a folder moved into place since, a file written
    // by an instance that was still ending) is not this file's.
    if (!reading || reading->stamp != stampOf(m_path))
        reading = read(m_path);
    logStateWarnings(reading->warnings);

    removeStaleTemporaryFiles();

    switch (reading->kind) {
    case Reading::Kind::noFile:
        how = LoadOutcome::noFile;
        return StoredState();
    case Reading::Kind::unusable: {
        how = LoadOutcome::setAside;
        QString unsynced;
        const bool setAside =
            setAsideFile(m_path, reading->problem, m_worker->folderSync, m_worker->setAsideCalls, unsynced);
        std::lock_guard lock(m_worker->mutex);
        if (!setAside)
            m_worker->blocked = true;
        m_worker->asideUnsynced = unsynced;
        return StoredState();
    }
    case Reading::Kind::unreachable: {
        // Not a missing file: nothing is written there before the file has been read, and until
        // then saving counts as failing.
        how = LoadOutcome::unreachable;
        qCWarning(lcRepository, "The state file %s cannot be reached (%s: %s); nothing is saved before it can be read",
                  qUtf8Printable(m_path), qUtf8Printable(reading->unreachableFolder),
                  qUtf8Printable(reading->problem));
        {
            std::lock_guard lock(m_worker->mutex);
            Worker &w = *m_worker;
            w.unreadTarget = true;
            w.failing = true;
            w.folder = reading->unreachableFolder;
            w.reason = reading->problem;
            w.retryAt = Worker::Clock::now() + w.retryDelay;
            w.retryDelay = std::min(w.retryDelay * 2, w.longestRetry);
        }
        m_worker->wake.notify_one();
        return StoredState();
    }
    case Reading::Kind::usable:
        break;
    }
    how = LoadOutcome::usableFile;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->fingerprint = FileMark{reading->fingerprint, 0, {}};
    }
    return std::move(reading->state);
}

void StateStore::removeStaleTemporaryFiles() const {
    // Beside the path, and beside the end of its links, where the writer puts its new file.
    QList<QByteArray> files{QFile::encodeName(m_path)};
    QByteArray target = files.constFirst();
    if (followLinks(target) == 0 && target != files.constFirst())
        files.append(target);
    for (const QByteArray &file : files) {
        for (const QString &stale : DurableFile::removeTemporaries(file))
            qCInfo(lcRepository, "Removed %s, left by a write that never ended", qUtf8Printable(stale));
    }
}

bool StateStore::setAsideFile(const QString &path, const QString &reason, const FolderSyncer &folderSync,
                              const DurableFile::Calls &calls, QString &unsyncedFolder) {
    // A link stays a link: what is set aside is the file at the end of its chain, beside that
    // file, as a copy (the file itself is replaced by the next save); one that cannot be copied
    // (it cannot be read) is moved aside there instead.
    QByteArray end = QFile::encodeName(path);
    const bool link = followLinks(end) == 0 && end != QFile::encodeName(path);
    const QString file = link ? QFile::decodeName(end) : path;
    const QString folder = QFileInfo(file).absolutePath();
    const qint64 millis = nowMillis();
    // A later name when the first one is taken (two set-asides in one millisecond); rename and
    // copy never replace an existing file.
    constexpr int attempts = 1000;
    auto setAsideWith = [&](const auto &put, const char *how) {
        for (int i = 0; i < attempts; ++i) {
            const QString target = folder + QLatin1Char('/') + setAsideFileName(millis + i);
            if (QFileInfo::exists(target))
                continue;
            if (!put(file, target))
                return false;
            qCInfo(lcRepository, "The state file was %s %s because %s", how, qUtf8Printable(target),
                   qUtf8Printable(reason));
            return true;
        }
        return false;
    };
    // What is set aside is on the disk, bytes and name, before the original can be replaced: a power
    // cut right after the new file took the original's place must not take the copy with it.
    const auto durable = [&folderSync, &calls](const QString &file) {
        const QByteArray encoded = QFile::encodeName(file);
        const int fd = calls.open(encoded.constData(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool synced = calls.fsync(fd) == 0 || DurableFile::cannotSync(errno);
        calls.close(fd);
        return synced && folderSync(QFile::decodeName(folderOf(encoded))) == 0;
    };
    // A file moved aside keeps its bytes; its new name counts once its folder is synced. Until then
    // nothing takes the old name (the caller holds writes until that folder syncs). (The name was looked
    // up free just before: no file of that name is replaced.)
    const auto move = [&durable, &unsyncedFolder, &calls](const QString &from, const QString &to) {
        if (calls.rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
            return false;
        if (!durable(to))
            unsyncedFolder = QFileInfo(to).absolutePath();
        return true;
    };
    // A new file of that name (never one that is there), with the bytes and the permissions of the
    // original.
    const auto copyOf = [&calls](const QString &from, const QString &to) {
        const int source = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
        if (source < 0)
            return false;
        struct stat info {};
        const QByteArray target = QFile::encodeName(to);
        const int fd = ::fstat(source, &info) == 0
                           ? calls.open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                           : -1;
        bool copied = fd >= 0 && calls.fchmod(fd, info.st_mode & 07777) == 0;
        char buffer[64 * 1024];
        while (copied) {
            const ssize_t got = ::read(source, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                copied = got == 0;
                break;
            }
            copied = DurableFile::writeAll(fd, buffer, size_t(got), calls) == 0;
        }
        ::close(source);
        if (fd >= 0 && calls.close(fd) != 0)
            copied = false;
        if (fd >= 0 && !copied)
            calls.unlink(target.constData());
        return copied;
    };
    const auto copy = [durable, copyOf, &calls](const QString &from, const QString &to) {
        if (!copyOf(from, to))
            return false;
        if (durable(to))
            return true;
        calls.unlink(QFile::encodeName(to).constData());
        return false;
    };
    // Not a link: moved, or when that fails copied, after which the original may be replaced.
    if (link ? setAsideWith(copy, "copied to") || setAsideWith(move, "moved to")
             : setAsideWith(move, "set aside as") || setAsideWith(copy, "copied to"))
        return true;
    qCWarning(lcRepository,
              "The state file %s cannot be used (%s) and could not be set aside; changes will not be saved "
              "to it until the program starts again",
              qUtf8Printable(file), qUtf8Printable(reason));
    return false;
}

quint64 StateStore::save(const StoredState &state) {
    quint64 number = 0;
    {
        std::lock_guard lock(m_worker->mutex);
        if (m_worker->blocked)
            return std::numeric_limits<quint64>::max(); // never written
        // A state still waiting is skipped; the worker releases it, so that dropping the last
        // reference to a large state never costs this thread.
        if (m_worker->pending)
            m_worker->skipped.append(std::move(*m_worker->pending));
        m_worker->pending = state;
        ++m_worker->requested;
        number = ++m_worker->saves;
    }
    m_worker->wake.notify_one();
    return number;
}

quint64 StateStore::saveMerged(const StoredState &state) {
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->awaitingMerge = false;
    }
    return save(state);
}

bool StateStore::flush() {
    std::unique_lock lock(m_worker->mutex);
    Worker &w = *m_worker;
    if (w.awaitingMerge)
        return false; // the file there holds only what the caller is merging with its own
    if (!w.pending && !w.hasUnwritten && !w.writing)
        return true;
    if (!w.pending) {
        // What failed, or what is being written now, is tried once more unless that attempt
        // succeeds.
        ++w.requested;
        w.retryNow = true;
        w.wake.notify_one();
    }
    const quint64 target = w.requested;
    w.done.wait(lock, [&] { return w.finished >= target; });
    return !w.lastFailed && !w.hasUnwritten && !w.awaitingMerge;
}

void StateStore::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(m_worker->handlerMutex);
    m_worker->failureHandler = std::move(handler);
}

void StateStore::setRecoveryHandler(RecoveryHandler handler) {
    std::lock_guard lock(m_worker->handlerMutex);
    m_worker->recoveryHandler = std::move(handler);
}

void StateStore::setWrittenHandler(WrittenHandler handler) {
    std::lock_guard lock(m_worker->handlerMutex);
    m_worker->writtenHandler = std::move(handler);
}

void StateStore::setLandingHandler(LandingHandler handler) {
    std::lock_guard lock(m_worker->handlerMutex);
    m_worker->landingHandler = std::move(handler);
}

void StateStore::setFoundHandler(FoundHandler handler) {
    std::lock_guard lock(m_worker->handlerMutex);
    m_worker->foundHandler = std::move(handler);
}

std::optional<StateStore::FileMark> StateStore::fileFingerprint() const {
    std::lock_guard lock(m_worker->mutex);
    return m_worker->fingerprint;
}

std::optional<StateStore::Problem> StateStore::problem() const {
    std::lock_guard lock(m_worker->mutex);
    const Worker &w = *m_worker;
    if (!w.failing)
        return std::nullopt;
    return Problem{w.folder, w.reason, int(w.saves - w.writtenSaves), w.lastWritten};
}

bool StateStore::isWritingBlocked() const {
    std::lock_guard lock(m_worker->mutex);
    return m_worker->blocked;
}
