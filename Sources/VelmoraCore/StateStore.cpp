#include "StateStore.h"

#include "Logging.h"
#include "ModelJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Keys that only the earlier format of the state file had at its top level.
bool isLegacy(const rapidjson::Document &document) {
    return document.IsObject() &&
           (document.HasMember("provider") || document.HasMember("notificationPreferences"));
}

} // namespace

struct StateStore::Worker {
    explicit Worker(QString path) : path(std::move(path)), thread([this] { run(); }) {}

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
            wake.wait(lock, [this] { return pending.has_value() || stopping; });
            if (!pending)
                return; // stopping with nothing left to write
            StoredState state = std::move(*pending);
            pending.reset();
            QList<StoredState> stale = std::move(skipped);
            skipped.clear();
            const quint64 sequence = requested;
            lock.unlock();
            write(state);
            state = StoredState(); // release the shared data outside the lock
            stale.clear();
            lock.lock();
            finished = sequence;
            done.notify_all();
        }
    }

    void write(const StoredState &state) {
        const QByteArray bytes = encodeStoredState(state);
        QString problem;
        const QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath())) {
            problem = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        } else {
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
                problem = file.errorString();
        }
        // One line per stretch of failures, not one per save.
        if (!problem.isEmpty() && !lastWriteFailed)
            qCWarning(lcRepository, "Saving the state failed: %s", qUtf8Printable(problem));
        lastWriteFailed = !problem.isEmpty();
    }

    const QString path;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::optional<StoredState> pending;
    QList<StoredState> skipped;
    quint64 requested = 0;
    quint64 finished = 0;
    bool stopping = false;
    bool blocked = false;
    bool lastWriteFailed = false; // worker thread only
    std::thread thread;           // last: starts after every other member is ready
};

StateStore::StateStore(QString path) : m_path(std::move(path)), m_worker(std::make_unique<Worker>(m_path)) {}

StateStore::~StateStore() {
    flush();
}

QString StateStore::setAsideFileName(qint64 millis) {
    return QStringLiteral("state-before-sync-") + QString::number(millis) + QStringLiteral(".json");
}

StoredState StateStore::load(LoadOutcome *outcome) {
    LoadOutcome ignored;
    LoadOutcome &how = outcome ? *outcome : ignored;
    how = LoadOutcome::setAside;
    auto unusable = [&](const QString &reason) {
        setAside(reason);
        return StoredState();
    };

    const QFileInfo info(m_path);
    if (!info.exists() || info.isDir()) {
        how = LoadOutcome::noFile;
        return StoredState(); // nothing there to protect; the first save creates the file
    }

    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return unusable(QStringLiteral("it cannot be read: ") + file.errorString());
    // Read into a buffer with room for the parser's padding, so that parsing in place does not
    // copy the whole file once more.
    QByteArray data;
    const qint64 expected = file.size();
    if (expected > 0 && expected < qint64(std::numeric_limits<qsizetype>::max() / 2)) {
        data.reserve(qsizetype(expected) + 64);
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

    StateDocument parsed;
    QString error;
    if (!parseStateInPlace(data, parsed, &error)) // parses the bytes just read, in place
        return unusable(error);
    if (isLegacy(parsed.document))
        return unusable(QStringLiteral("it has an earlier format"));
    JsonResult<StoredState> state = readStoredState(parsed);
    if (!state)
        return unusable(state.error());
    how = LoadOutcome::usableFile;
    return std::move(state).value();
}

bool StateStore::setAside(const QString &reason) {
    const QString folder = QFileInfo(m_path).absolutePath();
    const qint64 millis = nowMillis();
    // A later name when the first one is taken (two set-asides in one millisecond); rename and
    // copy never replace an existing file.
    constexpr int attempts = 1000;
    auto candidate = [&](int i) -> QString {
        return folder + QLatin1Char('/') + setAsideFileName(millis + i);
    };

    for (int i = 0; i < attempts; ++i) {
        const QString target = candidate(i);
        if (QFileInfo::exists(target))
            continue;
        if (QFile::rename(m_path, target)) {
            qCInfo(lcRepository, "The state file was set aside as %s because %s", qUtf8Printable(target),
                   qUtf8Printable(reason));
            return true;
        }
        break;
    }
    // The move failed: keep a copy under the set-aside name; then the original may be replaced.
    for (int i = 0; i < attempts; ++i) {
        const QString target = candidate(i);
        if (QFileInfo::exists(target))
            continue;
        if (QFile::copy(m_path, target)) {
            qCInfo(lcRepository, "The state file was copied to %s because %s", qUtf8Printable(target),
                   qUtf8Printable(reason));
            return true;
        }
        break;
    }
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->blocked = true;
    }
    qCWarning(lcRepository,
              "The state file %s cannot be used (%s) and could not be set aside; changes will not be saved "
              "to it until the program starts again",
              qUtf8Printable(m_path), qUtf8Printable(reason));
    return false;
}

void StateStore::save(const StoredState &state) {
    {
        std::lock_guard lock(m_worker->mutex);
        if (m_worker->blocked)
            return;
        // A state still waiting is skipped; the worker releases it, so that dropping the last
        // reference to a large state never costs this thread.
        if (m_worker->pending)
            m_worker->skipped.append(std::move(*m_worker->pending));
        m_worker->pending = state;
        ++m_worker->requested;
    }
    m_worker->wake.notify_one();
}

void StateStore::flush() {
    std::unique_lock lock(m_worker->mutex);
    const quint64 target = m_worker->requested;
    m_worker->done.wait(lock, [&] { return m_worker->finished >= target; });
}

bool StateStore::isWritingBlocked() const {
    std::lock_guard lock(m_worker->mutex);
    return m_worker->blocked;
}
