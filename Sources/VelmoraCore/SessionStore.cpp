#include "SessionStore.h"

#include "CredentialStore.h"
#include "ModelJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An optional string member: missing or null is none, a string is read, anything else fails.
bool readOptionalString(const rapidjson::Value &object, std::string_view key, std::optional<QString> &out) {
    const rapidjson::Value *value = jsonMember(object, key);
    if (!value)
        return true;
    if (!value->IsString())
        return false;
    out = jsonString(*value);
    return true;
}

} // namespace

namespace {

// Replaces the file at path with the bytes atomically for every reader: a new owner-only file
// beside it, moved into place. The flush to the disk is left to the caller.
// 0, or the errno of the call that failed.
int replaceFile(const QByteArray &path, const QByteArray &bytes) {
    QByteArray temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        return errno;
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    int error = 0;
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
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), path.constData()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary.constData());
    return error;
}

void syncPath(const QByteArray &path) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Writes the session file on a thread of its own, so that the caller never waits for the disk.
// Only the newest record waits to be written: one handed over while another is still waiting
// replaces it, and the file always ends as the last record handed over. The thread writes
// whatever waits before it stops.
class SessionStore::Writer {
public:
    explicit Writer(const QString &path)
        : m_file(QFile::encodeName(path)), m_folder(QFile::encodeName(QFileInfo(path).absolutePath())),
          m_thread([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void write(QByteArray bytes) {
        {
            std::lock_guard lock(m_mutex);
            m_pending = std::move(bytes);
            ++m_requested;
        }
        m_wake.notify_one();
    }

    // True when the newest record is in the file.
    bool flush() {
        std::unique_lock lock(m_mutex);
        const quint64 target = m_requested;
        m_done.wait(lock, [&] { return m_finished >= target; });
        return m_error == 0;
    }

    int error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending.has_value() || m_stopping; });
            if (!m_pending)
                return; // stopping with nothing left to write
            const QByteArray bytes = std::move(*m_pending);
            m_pending.reset();
            const quint64 sequence = m_requested;
            lock.unlock();
            // Every failure is left for the next write, which writes the whole record again.
            QDir().mkpath(QFile::decodeName(m_folder));
            const int error = replaceFile(m_file, bytes);
            ::chmod(m_file.constData(), 0600); // also a file that was there before and stays
            if (error == 0) {
                syncPath(m_file);
                syncPath(m_folder); // the rename that put the file in place
            }
            lock.lock();
            m_error = error;
            m_finished = sequence;
            m_done.notify_all();
        }
    }

    const QByteArray m_file;
    const QByteArray m_folder;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::optional<QByteArray> m_pending;
    quint64 m_requested = 0;
    quint64 m_finished = 0;
    int m_error = 0; // of the last write
    bool m_stopping = false;
    std::thread m_thread; // last: starts after every other member is ready
};

SessionStore::SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_credentials(std::move(credentials)),
      m_writer(std::make_unique<Writer>(m_path)) {
    Q_ASSERT(m_credentials);
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        if (std::optional<Saved> saved = parse(file.readAll()))
            m_saved = std::move(*saved);
    }

    // A "token" member (files of earlier versions) wins; it moves to the credential store
    // at the next write. Otherwise the token comes from the credential store, which is
    // only asked while there is an account to use it with.
    if (!m_saved.token && m_saved.account) {
        m_saved.token = m_credentials->read();
        if (m_saved.token) {
            m_credentialKnown = true;
            m_credential = m_saved.token;
        } else {
            // An account without its token could send nothing, yet would look signed in.
            // Start expired instead: the sign-in screen offers the owner's e-mail again.
            m_saved.account.reset();
        }
    }
}

SessionStore::~SessionStore() = default; // the writer writes the last record before it stops

bool SessionStore::flush() {
    return m_writer->flush();
}

QString SessionStore::writeFailure() const {
    const int error = m_writer->error();
    return error == 0 ? QString() : QString::fromLocal8Bit(std::generic_category().message(error));
}

std::optional<QString> SessionStore::token() const {
    return m_saved.account ? m_saved.token : std::nullopt;
}

void SessionStore::signedIn(const VerblySession &session) {
    m_saved.token = session.token;
    m_saved.owner = session.account.email;
    ++m_generation;
    publish(session.account);
}

void SessionStore::update(const Account &account, const std::optional<QString> &token) {
    if (!m_saved.account || m_saved.account->email != account.email)
        return;
    if (token)
        m_saved.token = token;
    publish(account);
}

void SessionStore::expire() {
    m_saved.token.reset();
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::signOut() {
    std::optional<QString> stateFile = std::move(m_saved.stateFile);
    m_saved = Saved{};
    m_saved.stateFile = std::move(stateFile);
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                          const std::optional<QSet<QString>> &contactIds,
                          const std::optional<QString> &stateFileFingerprint) {
    m_saved.syncedAt = syncedAt;
    m_saved.syncedFingerprint = fingerprint;
    m_saved.syncedContactIds = contactIds;
    m_saved.stateFile = stateFileFingerprint;
    write();
}

void SessionStore::setStateFileFingerprint(const std::optional<QString> &fingerprint) {
    if (m_saved.stateFile == fingerprint)
        return;
    m_saved.stateFile = fingerprint;
    write();
}

void SessionStore::publish(std::optional<Account> account) {
    m_saved.account = std::move(account);
    write();
    emit accountChanged();
}

std::optional<SessionStore::Saved> SessionStore::parse(const QByteArray &bytes) {
    rapidjson::Document document;
    if (!parseJson(bytes, document) || !document.IsObject())
        return std::nullopt;

    Saved saved;
    if (!readOptionalString(document, "token", saved.token) ||
        !readOptionalString(document, "owner", saved.owner) ||
        !readOptionalString(document, "syncedFingerprint", saved.syncedFingerprint))
        return std::nullopt;

    if (const rapidjson::Value *account = jsonMember(document, "account")) {
        saved.account = Account::fromJson(*account);
        if (!saved.account)
            return std::nullopt;
    }

    const rapidjson::Value *syncedAt = jsonMember(document, "syncedAt");
    const std::optional<qint64> stamp = syncedAt ? jsonInt64(*syncedAt) : std::nullopt;
    if (!stamp)
        return std::nullopt;
    saved.syncedAt = *stamp;

    // Later additions: when they cannot be read they are unknown, which costs nothing else of
    // the session.
    if (!readOptionalString(document, "stateFileFingerprint", saved.stateFile))
        saved.stateFile.reset();
    if (const rapidjson::Value *ids = jsonMember(document, "syncedContactIds")) {
        if (JsonResult<QStringList> list = readStringArray(*ids))
            saved.syncedContactIds = QSet<QString>(list->begin(), list->end());
    }
    return saved;
}

QByteArray SessionStore::encode() const {
    JsonWriter writer;
    writer.StartObject();
    if (m_saved.account) {
        writer.Key("account");
        m_saved.account->writeJson(writer);
    }
    if (m_saved.owner) {
        writer.Key("owner");
        writer.String(*m_saved.owner);
    }
    writer.Key("syncedAt");
    writer.Int64(m_saved.syncedAt);
    if (m_saved.syncedFingerprint) {
        writer.Key("syncedFingerprint");
        writer.String(*m_saved.syncedFingerprint);
    }
    if (m_saved.syncedContactIds) {
        QStringList ids(m_saved.syncedContactIds->begin(), m_saved.syncedContactIds->end());
        std::sort(ids.begin(), ids.end());
        writer.Key("syncedContactIds");
        writeJson(writer, ids);
    }
    if (m_saved.stateFile) {
        writer.Key("stateFileFingerprint");
        writer.String(*m_saved.stateFile);
    }
    writer.EndObject();
    return writer.bytes();
}

void SessionStore::write() {
    // The file never holds the token. The record is encoded here, so that the file gets each
    // record as it was at its change; the writer thread replaces the file.
    m_writer->write(encode());

    if (m_credentialKnown && m_credential == m_saved.token)
        return;
    const bool stored = m_saved.token ? m_credentials->write(*m_saved.token) : m_credentials->remove();
    m_credentialKnown = stored;
    m_credential = stored ? m_saved.token : std::nullopt;
}
