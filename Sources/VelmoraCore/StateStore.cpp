#include "StateStore.h"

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

// The mark that only the writer's new files carry: "<file>.verbly-new-<16 hex digits>.tmp". The
// start-up sweep removes such files and nothing else.
constexpr char temporaryMark[] = ".verbly-new-";
constexpr qsizetype temporaryDigits = 16;

QByteArray temporaryNameFor(const QByteArray &file) {
    return file + temporaryMark +
           QByteArray::number(QRandomGenerator::global()->generate64(), 16)
               .rightJustified(temporaryDigits, '0') +
           ".tmp";
}

// Syncs the folder, so that the rename in it is on disk too. A file system without syncing says
// EINVAL; a folder that cannot be opened for reading cannot be synced and is let be.
int syncFolder(const QByteArray &folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    ::close(fd);
    return error;
}

} // namespace

bool StateStore::isTemporaryName(const QString &name, const QString &fileName) {
    const QString prefix = fileName + QLatin1String(temporaryMark);
    if (name.size() != prefix.size() + temporaryDigits + 4 || !name.startsWith(prefix) ||
        !name.endsWith(u".tmp"))
        return false;
    const QStringView digits = QStringView(name).mid(prefix.size(), temporaryDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

QString StateStore::fingerprintOf(const QByteArray &bytes) {
    // BLAKE2b: several times faster than SHA-256 here, and a state file of 100,000 messages is
    // hashed at every start and after every write.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_256).toBase64());
}

int StateStore::writeFile(const QString &path, const QByteArray &bytes) {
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
    // The new file beside the old one, under a name nobody else uses.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporaryNameFor(file);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 100))
            return errno;
    }

    int error = 0;
    if (replacing)
        ::fchmod(fd, existing.st_mode & 07777); // the mode the user may have given the file
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            break;
        }
        data += written;
        left -= written;
    }
    // A file system without syncing says EINVAL; anything else means the bytes may not be there.
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL)
        error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), file.constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.constData());
        return error;
    }
    return syncFolder(folder);
}

struct StateStore::Worker {
    using Clock = std::chrono::steady_clock;

    Worker(QString path, const Timings &timings, FileWriter writer)
        : path(std::move(path)), ownFolder(QFileInfo(this->path).absolutePath()), folder(ownFolder),
          firstRetry(std::max(timings.stateWriteRetryFirst, Timings::ms{1})),
          longestRetry(std::max(timings.stateWriteRetryLongest, firstRetry)),
          writer(writer ? std::move(writer) : FileWriter(&StateStore::writeFile)), retryDelay(firstRetry),
          thread([this] { run(); }) {}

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
            } else if (hasUnwritten && (retryNow || Clock::now() >= retryAt)) {
                bytes = unwritten; // kept until it is on disk
                retrying = true;
                retryNow = false;
                ++requested; // a flush from now on waits for the end of this attempt
            } else {
                // Nothing under way: everything asked for so far is done.
                finished = requested;
                retryNow = false;
                done.notify_all();
                if (stopping)
                    return; // nothing left to write, or only bytes whose last attempt failed
                if (hasUnwritten)
                    wake.wait_until(lock, retryAt);
                else
                    wake.wait(lock);
                continue;
            }
            QList<StoredState> stale = std::move(skipped);
            skipped.clear();
            const quint64 sequence = requested;
            const quint64 savesThen = saves;
            writing = true;
            lock.unlock();
            stale.clear(); // release the shared data outside the lock
            superseded.clear();
            if (next) {
                bytes = encodeStoredState(*next);
                next.reset();
            }
            const int error = writer(path, bytes);
            // Of the bytes that reached the disk only: a file that holds anything else is not the
            // one this store wrote.
            const QString written = error == 0 ? fingerprintOf(bytes) : QString();
            lock.lock();
            if (error == 0)
                fingerprint = FileMark{written, savesThen};
            lock.unlock();
            report(error); // before the flush waiting for this attempt returns
            lock.lock();
            writing = false;
            if (error == 0) {
                retryDelay = firstRetry;
                if (retrying) {
                    unwritten.clear(); // the same bytes, now on disk
                    hasUnwritten = false;
                }
                writtenSaves = std::max(writtenSaves, savesThen);
                lastWritten = nowMillis();
            } else {
                // Kept for the next attempt (a newer state that waits already takes their place).
                if (!retrying) {
                    unwritten = bytes;
                    hasUnwritten = true;
                }
                retryAt = Clock::now() + retryDelay;
                retryDelay = std::min(retryDelay * 2, longestRetry);
            }
            lastFailed = error != 0;
            finished = sequence;
            done.notify_all();
            lock.unlock();
            bytes.clear(); // released outside the lock
            lock.lock();
        }
    }

    // Tells every good write, and the start and the end of a stretch of failures.
    void report(int error) {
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
            if (writtenHandler)
                writtenHandler();
            if (recovered && recoveryHandler)
                recoveryHandler();
            return;
        }
        const QString why = QString::fromLocal8Bit(std::generic_category().message(error));
        // Where the write failed: at the end of a link, that is the folder the link leads to.
        QByteArray end = QFile::encodeName(path);
        const QString where =
            followLinks(end) == 0 ? QFileInfo(QFile::decodeName(end)).absolutePath() : QString(ownFolder);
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
    QString reason;
    // Of the file as this store last knew it: the bytes it loaded or last wrote.
    std::optional<FileMark> fingerprint;
    std::mutex handlerMutex;
    FailureHandler failureHandler;
    RecoveryHandler recoveryHandler;
    WrittenHandler writtenHandler;
    std::thread thread; // last: starts after every other member is ready
};

StateStore::StateStore(QString path, const Timings &timings, FileWriter writer)
    : m_path(std::move(path)), m_worker(std::make_unique<Worker>(m_path, timings, std::move(writer))) {}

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

StateStore::Reading StateStore::read(const QString &path) {
    Reading reading;
    reading.stamp = stampOf(path);
    auto unusable = [&](const QString &reason) {
        reading.kind = Reading::Kind::unusable;
        reading.problem = reason;
        return std::move(reading);
    };

    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return reading; // nothing there to protect; the first save creates the file

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unusable(QStringLiteral("it cannot be read: ") + file.errorString());
    // Read into a buffer with room for the parser's padding, so that parsing in place does not
    // copy the whole file once more.
    QByteArray data;
    const qint64 expected = file.size();
    if (expected > 0 && expected < qint64(std::numeric_limits<qsizetype>::max() / 2)) {
        data.reserve(qsizetype(expected) + 64);
        ThreadHeap::preferHugePages(data.data(), std::size_t(data.capacity()));
        data.resize(qsizetype(expected));
        const qint64 got = file.read(data.data(), expected);
        data.resize(got > 0 ? qsizetype(got) : 0);
    }
    if (file.error() == QFileDevice::NoError && !file.atEnd())
        data.append(file.readAll()); // the file grew, or its size was not known
    if (file.error() != QFileDevice::NoError) {
        const QString error = file.errorString();
        file.close();
        return unusable(QStringLiteral("it cannot be read: ") + error);
    }
    file.close();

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
    JsonResult<StoredState> state = readStoredState(parsed);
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
        shared->reading = StateStore::read(shared->path);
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

    removeStaleTemporaryFiles();

    switch (reading->kind) {
    case Reading::Kind::noFile:
        how = LoadOutcome::noFile;
        return StoredState();
    case Reading::Kind::unusable:
        how = LoadOutcome::setAside;
        setAside(reading->problem);
        return StoredState();
    case Reading::Kind::usable:
        break;
    }
    how = LoadOutcome::usableFile;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->fingerprint = FileMark{reading->fingerprint, 0};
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
        const QString folder = QFile::decodeName(folderOf(file));
        const QString name = QFileInfo(QFile::decodeName(file)).fileName();
        const QStringList candidates =
            QDir(folder).entryList({name + QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &candidate : candidates) {
            if (!isTemporaryName(candidate, name))
                continue;
            const QString stale = folder + QLatin1Char('/') + candidate;
            const QByteArray encoded = QFile::encodeName(stale);
            struct stat info {};
            if (::lstat(encoded.constData(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            if (::unlink(encoded.constData()) == 0)
                qCInfo(lcRepository, "Removed %s, left by a write that never ended", qUtf8Printable(stale));
        }
    }
}

bool StateStore::setAside(const QString &reason) {
    // A link stays a link: what is set aside is the file at the end of its chain, beside that
    // file, as a copy (the file itself is replaced by the next save); one that cannot be copied
    // (it cannot be read) is moved aside there instead.
    QByteArray end = QFile::encodeName(m_path);
    const bool link = followLinks(end) == 0 && end != QFile::encodeName(m_path);
    const QString file = link ? QFile::decodeName(end) : m_path;
    const QString folder = QFileInfo(file).absolutePath();
    const qint64 millis = nowMillis();
    // A later name when the first one is taken (two set-asides in one millisecond); rename and
    // copy never replace an existing file.
    constexpr int attempts = 1000;
    auto setAsideWith = [&](bool (*put)(const QString &, const QString &), const char *how) {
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
    const auto move = [](const QString &from, const QString &to) { return QFile::rename(from, to); };
    const auto copy = [](const QString &from, const QString &to) { return QFile::copy(from, to); };
    // Not a link: moved, or when that fails copied, after which the original may be replaced.
    if (link ? setAsideWith(copy, "copied to") || setAsideWith(move, "moved to")
             : setAsideWith(move, "set aside as") || setAsideWith(copy, "copied to"))
        return true;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->blocked = true;
    }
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

bool StateStore::flush() {
    std::unique_lock lock(m_worker->mutex);
    Worker &w = *m_worker;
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
    return !w.lastFailed && !w.hasUnwritten;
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
