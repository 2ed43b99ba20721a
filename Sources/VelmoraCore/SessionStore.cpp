#include "SessionStore.h"

#include "CredentialStore.h"
#include "ModelJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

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

// Flushes the session file to the disk on a thread of its own, so that the caller never waits
// for the disk. Requests that arrive while one runs are served by one more flush, which covers
// every write made before it.
class SessionStore::DiskSync {
public:
    explicit DiskSync(QString path)
        : m_file(QFile::encodeName(path)), m_folder(QFile::encodeName(QFileInfo(path).absolutePath())),
          m_thread([this] { run(); }) {}
    ~DiskSync() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join(); // a requested flush still runs first
    }

    void request() {
        {
            std::lock_guard lock(m_mutex);
            m_requested = true;
        }
        m_wake.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_requested || m_stopping; });
            if (!m_requested)
                return;
            m_requested = false;
            lock.unlock();
            syncPath(m_file);
            syncPath(m_folder); // the rename that put the file in place
            lock.lock();
        }
    }

    static void syncPath(const QByteArray &path) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        ::fsync(fd);
        ::close(fd);
    }

    const QByteArray m_file;
    const QByteArray m_folder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stopping = false;
    std::thread m_thread; // last: starts after every other member is ready
};

SessionStore::SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_credentials(std::move(credentials)),
      m_diskSync(std::make_unique<DiskSync>(m_path)) {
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

SessionStore::~SessionStore() = default; // the syncing thread finishes its flush first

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
    m_saved = Saved{};
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                          const std::optional<QSet<QString>> &contactIds) {
    m_saved.syncedAt = syncedAt;
    m_saved.syncedFingerprint = fingerprint;
    m_saved.syncedContactIds = contactIds;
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

    // The contact ids are a later addition: when they cannot be read they are unknown,
    // which costs nothing else of the session.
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
    writer.EndObject();
    return writer.bytes();
}

namespace {

// Replaces the file at path with the bytes atomically for every reader: a new owner-only file
// beside it, moved into place. The flush to the disk is left to the caller.
bool replaceFile(const QString &path, const QByteArray &bytes) {
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        return false;
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        data += written;
        left -= written;
    }
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

} // namespace

void SessionStore::write() {
    // The file never holds the token. Every failure below is left for the next write,
    // which writes the whole record again. Writes happen here, in order, so that a reader
    // sees each one at once; only the flush to the disk runs on the syncing thread.
    const QByteArray json = encode();
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (replaceFile(m_path, json))
        m_diskSync->request();
    QFile::setPermissions(m_path, ownerOnly);

    if (m_credentialKnown && m_credential == m_saved.token)
        return;
    const bool stored = m_saved.token ? m_credentials->write(*m_saved.token) : m_credentials->remove();
    m_credentialKnown = stored;
    m_credential = stored ? m_saved.token : std::nullopt;
}
