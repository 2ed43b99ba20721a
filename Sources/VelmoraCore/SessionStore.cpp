#include "SessionStore.h"

#include "CredentialStore.h"
#include "DurableFile.h"
#include "ModelJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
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

// Writes the session file on a thread of its own, so that the caller never waits for the disk.
// Only the newest record waits to be written: one handed over while another is still waiting
// replaces it, and the file always ends as the last record handed over. The thread writes
// whatever waits before it stops.
//
// It also keeps what the session vouches for of the state file, which the state store's worker
// changes too: each record is encoded here from the newest record and the newest of that.
class SessionStore::Writer {
public:
    // Starts from what the file held: a vouch before any change of the session writes that.
    Writer(const QString &path, DurableFile::Calls calls, StateFileTrust trust, const Saved &loaded)
        : m_file(QFile::encodeName(path)), m_folder(QFile::encodeName(QFileInfo(path).absolutePath())),
          m_calls(calls), m_record(loaded), m_trust(std::move(trust)), m_hasMarks(loaded.hasMarks()),
          m_thread([this] { run(); }) {}
    ~Writer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // Hands over the newest record, and changes what is vouched for under it in the same step; the
    // state file's fingerprints go with it only while it holds marks. Returns the number of the
    // write that takes it.
    template <typename Change> quint64 write(const Saved &record, Change &&change) {
        std::lock_guard lock(m_mutex);
        m_record = record;
        m_record.token.reset(); // the file never holds it
        m_hasMarks = record.hasMarks();
        change(m_trust, m_hasMarks);
        keepOnlyCovering();
        return requestLocked();
    }
    quint64 write(const Saved &record) {
        return write(record, [](StateFileTrust &, bool) {});
    }

    // Changes what is vouched for; writes when that changed the record, and returns the number of
    // that write (0: nothing to write).
    template <typename Change> quint64 changeTrust(Change &&change) {
        std::lock_guard lock(m_mutex);
        const StateFileTrust before = m_trust;
        change(m_trust, m_hasMarks);
        keepOnlyCovering();
        if (m_trust.written == before.written && m_trust.pending == before.pending)
            return 0;
        return requestLocked();
    }

    [[nodiscard]] StateFileTrust trust() const {
        std::lock_guard lock(m_mutex);
        return m_trust;
    }

    // Waits for the write of that number (or a later one); true when the newest record is in the
    // file.
    bool waitFor(quint64 target) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_finished >= target; });
        return m_error == 0;
    }

    bool flush() {
        quint64 target = 0;
        {
            std::lock_guard lock(m_mutex);
            target = m_requested;
        }
        return waitFor(target);
    }

    int error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    // Only a file that holds at least what the marks describe is vouched for.
    void keepOnlyCovering() {
        if (!m_trust.coveringFrom || !m_hasMarks) {
            m_trust.written.reset();
            m_trust.pending.reset();
            return;
        }
        for (std::optional<StateFileTrust::Entry> *entry : {&m_trust.written, &m_trust.pending}) {
            if (*entry && (*entry)->save < *m_trust.coveringFrom)
                entry->reset();
        }
    }

    quint64 requestLocked() {
        m_waiting = true;
        ++m_requested;
        m_wake.notify_one();
        return m_requested;
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_waiting || m_stopping; });
            if (!m_waiting)
                return; // stopping with nothing left to write
            m_waiting = false;
            const Saved record = m_record;
            const StateFileTrust trust = m_trust;
            const quint64 sequence = m_requested;
            lock.unlock();
            const QByteArray bytes = encode(record, trust);
            // Every failure is left for the next write, which writes the whole record again.
            QDir().mkpath(QFile::decodeName(m_folder));
            const auto temporaryName = [this]() -> QByteArray {
                return m_file + '.' +
                       QByteArray::number(QRandomGenerator::global()->generate64(), 36).rightJustified(13, '0');
            };
            // Owner-only: the file names the account.
            const int error = DurableFile::replace(m_file, temporaryName, m_folder, bytes, 0600, m_calls);
            lock.lock();
            m_error = error;
            m_finished = sequence;
            m_done.notify_all();
        }
    }

    const QByteArray m_file;
    const QByteArray m_folder;
    const DurableFile::Calls m_calls;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    Saved m_record; // without the token
    StateFileTrust m_trust;
    bool m_hasMarks = false;
    bool m_waiting = false;
    quint64 m_requested = 0;
    quint64 m_finished = 0;
    int m_error = 0; // of the last write
    bool m_stopping = false;
    std::thread m_thread; // last: starts after every other member is ready
};

SessionStore::SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent,
                           const DurableFile::Calls &calls)
    : QObject(parent), m_path(std::move(path)), m_credentials(std::move(credentials)) {
    Q_ASSERT(m_credentials);
    StateFileTrust trust;
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        if (std::optional<Saved> saved = parse(file.readAll(), trust))
            m_saved = std::move(*saved);
        else
            trust = StateFileTrust{};
    }
    Saved record = m_saved;
    record.token.reset(); // the file never holds it
    m_writer = std::make_unique<Writer>(m_path, calls, std::move(trust), record);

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
    m_saved = Saved{};
    m_saved.resetPending = true;
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::beginReset() {
    if (m_saved.resetPending)
        return;
    m_saved.resetPending = true;
    write();
}

void SessionStore::resetWritten() {
    if (!m_saved.resetPending)
        return;
    m_saved.resetPending = false;
    write();
}

void SessionStore::synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                          const std::optional<QSet<QString>> &contactIds,
                          std::optional<quint64> stateFileCoveringFrom) {
    m_saved.syncedAt = syncedAt;
    m_saved.syncedFingerprint = fingerprint;
    m_saved.syncedContactIds = contactIds;
    // One record: the marks and what is vouched for under them.
    m_writer->write(m_saved, [&](StateFileTrust &trust, bool) { trust.coveringFrom = stateFileCoveringFrom; });
    writeCredential();
}

void SessionStore::setSyncedContactIds(const std::optional<QSet<QString>> &contactIds) {
    if (m_saved.syncedContactIds == contactIds)
        return;
    m_saved.syncedContactIds = contactIds;
    write();
}

bool SessionStore::vouchesForStateFile(const QString &fingerprint) const {
    const StateFileTrust trust = m_writer->trust();
    return (trust.written && trust.written->fingerprint == fingerprint) ||
           (trust.pending && trust.pending->fingerprint == fingerprint);
}

std::optional<QString> SessionStore::stateFileFingerprint() const {
    const StateFileTrust trust = m_writer->trust();
    return trust.written ? std::optional<QString>(trust.written->fingerprint) : std::nullopt;
}

void SessionStore::setStateFileCoveringFrom(std::optional<quint64> save) {
    m_writer->changeTrust([&](StateFileTrust &trust, bool) { trust.coveringFrom = save; });
}

bool SessionStore::vouchForStateFile(const QString &fingerprint, quint64 save, const std::optional<QString> &inPlace,
                                     quint64 inPlaceSave) {
    bool vouched = false;
    const quint64 write = m_writer->changeTrust([&](StateFileTrust &trust, bool hasMarks) {
        if (!hasMarks || !trust.coveringFrom || save < *trust.coveringFrom)
            return;
        vouched = true;
        // The file in place stays trusted until the new one has taken its place.
        if (inPlace && inPlaceSave >= *trust.coveringFrom)
            trust.written = StateFileTrust::Entry{*inPlace, inPlaceSave};
        else if (!trust.written || trust.written->fingerprint != fingerprint)
            trust.written.reset();
        trust.pending = StateFileTrust::Entry{fingerprint, save};
    });
    if (!vouched)
        return false;
    return write == 0 || m_writer->waitFor(write);
}

void SessionStore::stateFileWritten(const QString &fingerprint, quint64 save) {
    m_writer->changeTrust([&](StateFileTrust &trust, bool hasMarks) {
        if (!hasMarks || !trust.coveringFrom || save < *trust.coveringFrom)
            return;
        if ((trust.written && trust.written->fingerprint == fingerprint) ||
            (trust.pending && trust.pending->fingerprint == fingerprint))
            return; // vouched for already
        trust.written = StateFileTrust::Entry{fingerprint, save};
    });
}

void SessionStore::publish(std::optional<Account> account) {
    m_saved.account = std::move(account);
    write();
    emit accountChanged();
}

std::optional<SessionStore::Saved> SessionStore::parse(const QByteArray &bytes, StateFileTrust &trust) {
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
    for (const auto &[key, entry] : {std::pair{"stateFileFingerprint", &trust.written},
                                     std::pair{"pendingStateFileFingerprint", &trust.pending}}) {
        std::optional<QString> fingerprint;
        if (readOptionalString(document, key, fingerprint) && fingerprint)
            *entry = StateFileTrust::Entry{*fingerprint, 0};
    }
    if (const rapidjson::Value *reset = jsonMember(document, "resetToSignedOut"))
        saved.resetPending = !reset->IsBool() || reset->GetBool(); // when in doubt, reset
    if (const rapidjson::Value *ids = jsonMember(document, "syncedContactIds")) {
        if (JsonResult<QStringList> list = readStringArray(*ids))
            saved.syncedContactIds = QSet<QString>(list->begin(), list->end());
    }
    return saved;
}

QByteArray SessionStore::encode(const Saved &saved, const StateFileTrust &trust) {
    JsonWriter writer;
    writer.StartObject();
    if (saved.account) {
        writer.Key("account");
        saved.account->writeJson(writer);
    }
    if (saved.owner) {
        writer.Key("owner");
        writer.String(*saved.owner);
    }
    writer.Key("syncedAt");
    writer.Int64(saved.syncedAt);
    if (saved.syncedFingerprint) {
        writer.Key("syncedFingerprint");
        writer.String(*saved.syncedFingerprint);
    }
    if (saved.syncedContactIds) {
        QStringList ids(saved.syncedContactIds->begin(), saved.syncedContactIds->end());
        std::sort(ids.begin(), ids.end());
        writer.Key("syncedContactIds");
        writeJson(writer, ids);
    }
    if (trust.written) {
        writer.Key("stateFileFingerprint");
        writer.String(trust.written->fingerprint);
    }
    if (trust.pending) {
        writer.Key("pendingStateFileFingerprint");
        writer.String(trust.pending->fingerprint);
    }
    if (saved.resetPending) {
        writer.Key("resetToSignedOut");
        writer.Bool(true);
    }
    writer.EndObject();
    return writer.bytes();
}

void SessionStore::write() {
    // The file never holds the token. The writer encodes each record as it was at its change,
    // with what is vouched for of the state file then, and replaces the file.
    m_writer->write(m_saved);
    writeCredential();
}

void SessionStore::writeCredential() {
    if (m_credentialKnown && m_credential == m_saved.token)
        return;
    const bool stored = m_saved.token ? m_credentials->write(*m_saved.token) : m_credentials->remove();
    m_credentialKnown = stored;
    m_credential = stored ? m_saved.token : std::nullopt;
}
