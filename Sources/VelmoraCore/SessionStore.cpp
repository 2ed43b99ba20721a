#include "SessionStore.h"

#include "CredentialStore.h"
#include "DurableFile.h"
#include "Keyring.h"
#include "Logging.h"
#include "ModelJson.h"

#include <QDir>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/stat.h>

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

// A save that no marks reach yet: the marks recorded before the merge that makes the state this
// computer's own.
constexpr quint64 noSaveYet = std::numeric_limits<quint64>::max();

// The credential store's item: the token with the e-mail of the account it signs in, so that a token
// is never used for another account than its own (the session file and the item are written apart,
// and an end between the two writes leaves one of them older than the other).
QString credentialOf(const QString &email, const QString &token) {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("account"), email}, {QStringLiteral("token"), token}})
            .toJson(QJsonDocument::Compact));
}

// An item of an earlier version holds the token alone, without the account it signs in.
bool isBareItem(const QString &item) {
    return !item.startsWith(u'{');
}

// The token in an item for the account with this e-mail; none when the item is another account's, or
// of the earlier form, whose account only the service can tell.
std::optional<QString> tokenIn(const QString &item, const QString &email) {
    if (isBareItem(item))
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(item.toUtf8()).object();
    const QJsonValue account = object.value(QStringLiteral("account"));
    const QJsonValue token = object.value(QStringLiteral("token"));
    if (!account.isString() || !token.isString() || account.toString() != email)
        return std::nullopt;
    return token.toString();
}

// Whether two folders are on one file system.
bool sameFileSystem(const QString &a, const QString &b) {
    struct stat first {}, second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev;
}

// The member names of a set of fingerprints: those of the marks, or of a state sent.
struct SharedKeys {
    const char *contacts;
    const char *languages;
    const char *profile;
    const char *conversations;
};
constexpr SharedKeys marksKeys{"syncedContactFingerprints", "syncedLanguageFingerprints", "syncedProfileFingerprint",
                               "syncedConversationFingerprints"};
constexpr SharedKeys sentKeys{"contactFingerprints", "languageFingerprints", "profileFingerprint",
                              "conversationFingerprints"};

void writeShared(JsonWriter &writer, const SharedFingerprints &shared, const SharedKeys &keys) {
    // Keys in ascending order, as every object of the file.
    const auto writeMap = [&](const QHash<QString, QString> &map) {
        QStringList names = map.keys();
        std::sort(names.begin(), names.end());
        writer.StartObject();
        for (const QString &name : names) {
            writer.Key(name);
            writer.String(map.value(name));
        }
        writer.EndObject();
    };
    writer.Key(keys.contacts);
    writeMap(shared.contacts);
    writer.Key(keys.languages);
    writeMap(shared.languages);
    writer.Key(keys.profile);
    writer.String(shared.profile);
    if (shared.conversations) {
        writer.Key(keys.conversations);
        writeMap(*shared.conversations);
    }
}

void writeMarks(JsonWriter &writer, const SessionStore::Marks &marks) {
    writer.Key("syncedAt");
    writer.Int64(marks.syncedAt);
    if (marks.syncedFingerprint) {
        writer.Key("syncedFingerprint");
        writer.String(*marks.syncedFingerprint);
    }
    if (marks.syncedContactIds) {
        QStringList ids(marks.syncedContactIds->begin(), marks.syncedContactIds->end());
        std::sort(ids.begin(), ids.end());
        writer.Key("syncedContactIds");
        writeJson(writer, ids);
    }
    if (marks.syncedShared)
        writeShared(writer, *marks.syncedShared, marksKeys);
}

// An object of strings by key; none when it is missing or cannot be read.
std::optional<QHash<QString, QString>> readStringMap(const rapidjson::Value &object, std::string_view key) {
    const rapidjson::Value *value = jsonMember(object, key);
    if (!value || !value->IsObject())
        return std::nullopt;
    QHash<QString, QString> map;
    for (auto it = value->MemberBegin(); it != value->MemberEnd(); ++it) {
        if (!it->value.IsString())
            return std::nullopt;
        map.insert(jsonString(it->name), jsonString(it->value));
    }
    return map;
}

// A set of fingerprints; none when it is missing or cannot be read. Conversations that are missing
// (an earlier version's file) or cannot be read are unknown.
std::optional<SharedFingerprints> readShared(const rapidjson::Value &object, const SharedKeys &keys) {
    std::optional<QString> profile;
    if (!readOptionalString(object, keys.profile, profile) || !profile)
        return std::nullopt;
    std::optional<QHash<QString, QString>> contacts = readStringMap(object, keys.contacts);
    std::optional<QHash<QString, QString>> languages = readStringMap(object, keys.languages);
    if (!contacts || !languages)
        return std::nullopt;
    return SharedFingerprints{std::move(*contacts), *profile, std::move(*languages),
                              readStringMap(object, keys.conversations)};
}

// The marks members of an object; false when a member cannot be read. Unreadable contact ids are
// unknown, which costs nothing else.
bool readMarks(const rapidjson::Value &object, SessionStore::Marks &marks) {
    const rapidjson::Value *syncedAt = jsonMember(object, "syncedAt");
    const std::optional<qint64> stamp = syncedAt ? jsonInt64(*syncedAt) : std::nullopt;
    if (!stamp || !readOptionalString(object, "syncedFingerprint", marks.syncedFingerprint))
        return false;
    marks.syncedAt = *stamp;
    if (const rapidjson::Value *ids = jsonMember(object, "syncedContactIds")) {
        if (JsonResult<QStringList> list = readStringArray(*ids))
            marks.syncedContactIds = QSet<QString>(list->begin(), list->end());
    }
    // Fingerprints that are missing (an earlier version's file) or cannot be read are unknown: the
    // merge then takes the service's contacts and profile whole.
    marks.syncedShared = readShared(object, marksKeys);
    return true;
}

} // namespace

// Writes the session file on a thread of its own, so that the caller never waits for the disk.
// Only the newest record waits to be written: one handed over while another is still waiting
// replaces it, and the file always ends as the last record handed over. A write that fails is tried
// again after a while (and at the next request or flush) until one succeeds. The thread writes
// whatever waits before it stops.
//
// It also keeps what the session says of state files, which the state store's worker changes too,
// and from which save on the run's saves hold which marks: each record is encoded here from the
// newest session record and the newest of those.
class SessionStore::Writer {
public:
    using Clock = std::chrono::steady_clock;

    // Starts from what the file held: a change of the records before any change of the session
    // writes that.
    Writer(const QString &path, DurableFile::Calls calls, const Timings &timings, Files files, const Saved &loaded,
           std::function<void()> failureChanged, std::function<void()> ended)
        : m_file(QFile::encodeName(path)), m_folder(QFile::encodeName(QFileInfo(path).absolutePath())),
          m_calls(calls), m_firstRetry(std::max(timings.stateWriteRetryFirst, Timings::ms{1})),
          m_longestRetry(std::max(timings.stateWriteRetryLongest, m_firstRetry)),
          m_failureChanged(std::move(failureChanged)), m_ended(std::move(ended)), m_record(loaded),
          m_files(std::move(files)),
          m_retryDelay(m_firstRetry), m_thread([this] { run(); }) {
        m_record.token.reset();
        m_lastRequested = encode(m_record, m_files);
    }
    ~Writer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // From which save on the run's saves hold which marks (and whose state).
    struct Epoch {
        quint64 from = 0;
        Marks marks;
    };
    // What the record and its change may touch.
    struct Scope {
        Files &files;
        QList<Epoch> &epochs;
        // The reset is done once a save from this one on is on the disk.
        std::optional<quint64> &resetDoneFrom;
    };

    // Hands over the newest record and changes the files and the epochs in the same step. Returns the
    // number of the write that takes it; with `onlyWhenChanged`, 0 when the file would not change
    // (and the last write did not fail).
    template <typename Change> quint64 write(const Saved &record, Change &&change, bool onlyWhenChanged = false) {
        std::lock_guard lock(m_mutex);
        m_record = record;
        m_record.token.reset(); // the file never holds it
        change(Scope{m_files, m_epochs, m_resetDoneFrom});
        return requestLocked(onlyWhenChanged);
    }
    quint64 write(const Saved &record) {
        return write(record, [](Scope) {});
    }
    // Changes the files and the epochs; writes when that changes the file.
    template <typename Change> quint64 change(Change &&change) {
        std::lock_guard lock(m_mutex);
        change(Scope{m_files, m_epochs, m_resetDoneFrom});
        return requestLocked(true);
    }
    // Changes the files and the epochs, and returns the number of the write after which everything
    // asked for so far is in the file (a record whose write failed is written again).
    template <typename Change> quint64 changeAndCover(Change &&change) {
        std::lock_guard lock(m_mutex);
        change(Scope{m_files, m_epochs, m_resetDoneFrom});
        requestLocked(true);
        return m_requested;
    }
    template <typename Read> auto read(Read &&read) const {
        std::lock_guard lock(m_mutex);
        return read(m_files, m_epochs);
    }

    // Waits for the write of that number (or a later one); true when it succeeded (the record is in
    // place, also when its folder could not be synced yet: see syncedThrough()).
    bool waitFor(quint64 target) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_finished >= target; });
        return m_lastGood >= target;
    }
    // Whether the write of that number (or a later one) is on the disk with its name, not only in place.
    // When its folder could not be synced, that is tried once more now: 0, or the errno of the sync.
    int syncedThrough(quint64 target) {
        std::unique_lock lock(m_mutex);
        if (m_lastDurable >= target)
            return 0;
        if (m_lastGood < target)
            return EIO;
        return syncFolder(lock);
    }

    // Waits for every write asked for so far; a record whose write failed is tried once more first.
    bool flush() {
        quint64 target = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_error != 0 && m_finished == m_requested)
                requestLocked(false);
            target = m_requested;
        }
        if (!waitFor(target))
            return false;
        std::unique_lock lock(m_mutex);
        if (m_lastDurable < m_lastGood)
            syncFolder(lock);
        return true;
    }

    int error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    // Whether the write of that number (or a later one) has ended.
    bool hasEnded(quint64 target) const {
        std::lock_guard lock(m_mutex);
        return m_finished >= target;
    }

private:
    quint64 requestLocked(bool onlyWhenChanged) {
        QByteArray bytes = encode(m_record, m_files);
        if (onlyWhenChanged && m_error == 0 && bytes == m_lastRequested)
            return 0;
        m_lastRequested = std::move(bytes);
        m_waiting = true;
        ++m_requested;
        m_wake.notify_one();
        return m_requested;
    }

    // The folder of the records in place is synced (the file is not written again): 0, or the errno
    // of the sync. Locked on entry and on return, not during the sync.
    int syncFolder(std::unique_lock<std::mutex> &lock) {
        const quint64 inPlace = m_lastGood;
        lock.unlock();
        const int error = DurableFile::syncFolder(m_folder, m_calls);
        lock.lock();
        if (error == 0)
            m_lastDurable = std::max(m_lastDurable, inPlace);
        return error;
    }

    // The next attempt after a while, longer each time.
    void backOff() {
        m_retryAt = Clock::now() + m_retryDelay;
        m_retryDelay = std::min(m_retryDelay * 2, m_longestRetry);
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_waiting && m_error != 0 && !m_stopping) {
                // A failed record is written again after a while, or sooner when asked.
                if (!m_wake.wait_until(lock, m_retryAt, [this] { return m_waiting || m_stopping; }))
                    m_waiting = true;
            } else if (!m_waiting && m_lastDurable < m_lastGood && !m_stopping) {
                // A record in place whose folder could not be synced: only the folder is synced again.
                if (!m_wake.wait_until(lock, m_retryAt, [this] { return m_waiting || m_stopping; })) {
                    if (syncFolder(lock) != 0)
                        backOff();
                    continue;
                }
            }
            m_wake.wait(lock, [this] { return m_waiting || m_stopping; });
            if (!m_waiting) {
                if (m_error == 0 || m_stopped)
                    return; // stopping with nothing left to write
                m_stopped = true; // one more attempt of the failed record before the end
            }
            m_waiting = false;
            const QByteArray bytes = m_lastRequested;
            const quint64 sequence = m_requested;
            const bool sweep = std::exchange(m_sweep, false);
            lock.unlock();
            // Every failure is left for the next attempt, which writes the whole record again.
            QDir().mkpath(QFile::decodeName(m_folder));
            if (sweep)
                DurableFile::removeTemporaries(m_file, true);
            // Owner-only: the file names the account. A record whose folder could not be synced after
            // its rename is in place, but not durable yet: only the folder is synced again later.
            const int result = DurableFile::replace(
                m_file, [this] { return DurableFile::temporaryNameFor(m_file); }, m_folder, bytes, 0600, m_calls);
            const int error = std::max(result, 0);
            lock.lock();
            const bool flipped = (error == 0) != (m_error == 0);
            m_error = error;
            m_finished = sequence;
            if (error == 0)
                m_lastGood = sequence;
            if (result == 0) {
                m_lastDurable = sequence;
                m_retryDelay = m_firstRetry;
            } else {
                backOff(); // the whole record again, or only its folder
            }
            m_done.notify_all();
            lock.unlock();
            if (flipped && m_failureChanged)
                m_failureChanged();
            if (m_ended)
                m_ended();
            lock.lock();
            if (m_stopped)
                return;
        }
    }

    const QByteArray m_file;
    const QByteArray m_folder;
    const DurableFile::Calls m_calls;
    const Timings::ms m_firstRetry;
    const Timings::ms m_longestRetry;
    const std::function<void()> m_failureChanged;
    const std::function<void()> m_ended;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    Saved m_record; // without the token
    Files m_files;
    QList<Epoch> m_epochs;
    std::optional<quint64> m_resetDoneFrom;
    QByteArray m_lastRequested; // the bytes of the newest record handed over
    bool m_waiting = false;
    bool m_sweep = false; // the next write first removes what a write that never ended left
    quint64 m_requested = 0;
    quint64 m_finished = 0;
    quint64 m_lastGood = 0;    // the newest write in place
    quint64 m_lastDurable = 0; // the newest write whose folder was synced too
    int m_error = 0; // of the last write
    Clock::time_point m_retryAt;
    Timings::ms m_retryDelay;
    bool m_stopping = false;
    bool m_stopped = false;
    std::thread m_thread; // last: starts after every other member is ready

public:
    // After a sign-out or an account deletion: what a write that never ended left goes with the next
    // write (never while a write of this store is under way).
    void sweepBeforeNextWrite() {
        std::lock_guard lock(m_mutex);
        m_sweep = true;
    }
};

SessionStore::SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent,
                           const DurableFile::Calls &calls, const Timings &timings)
    : QObject(parent), m_path(std::move(path)) {
    Q_ASSERT(credentials);
    m_keyring = std::make_unique<Keyring>(std::move(credentials), timings.keyringAnswerLimit,
                                          timings.keyringQuitGrace);
    Files files;
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        if (std::optional<Saved> saved = parse(file.readAll(), files))
            m_saved = std::move(*saved);
        else
            files = Files{};
    }
    // What a write killed before its rename left beside the file holds the account: it goes first, and
    // so does what an earlier version's writer left.
    DurableFile::removeTemporaries(QFile::encodeName(m_path), true);
    m_writer = std::make_unique<Writer>(
        m_path, calls, timings, std::move(files), m_saved,
        [this] { QMetaObject::invokeMethod(this, [this] { emit writeFailureChanged(); }, Qt::QueuedConnection); },
        [this] { QMetaObject::invokeMethod(this, [this] { emit writeEnded(); }, Qt::QueuedConnection); });

    // An account that is not the owner's was being replaced by the owner's sign-in when the program
    // ended: it is never signed in again, whatever the keyring still holds for it.
    if (m_saved.account && m_saved.owner && m_saved.account->email != *m_saved.owner) {
        qCWarning(lcRepository, "The session file names an account that is not the owner's; signed out");
        m_saved.account.reset();
    }
    // A "token" member (files of earlier versions) wins; it moves to the credential store at the next
    // write. Otherwise the token comes from the credential store, which is only asked while there is
    // an account to use it with, and only a token of that account counts. The account is shown
    // meanwhile; nothing is sent for it before the keyring has answered.
    if (!m_saved.token && m_saved.account) {
        m_loading = true;
        askKeyring(true);
        m_loading = false;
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

std::optional<QString> SessionStore::unconfirmedToken() const {
    return m_saved.account ? m_unconfirmedToken : std::nullopt;
}

std::optional<SessionStore::Held> SessionStore::held() const {
    if (!m_saved.heldAccount)
        return std::nullopt;
    return Held{m_saved.heldAccount->email, m_keyringLocked};
}

void SessionStore::askKeyring(bool mayAsk) {
    const quint64 ask = ++m_keyringAsks;
    m_keyringAsked = ask;
    m_keyring->read(mayAsk, [this, ask](const CredentialStore::Found &found) { keyringRead(ask, found); });
}

void SessionStore::askKeyringAgain() {
    if (!m_saved.heldAccount || isAskingKeyring())
        return;
    askKeyring(false);
}

void SessionStore::stopAskingKeyring() {
    if (std::exchange(m_keyringAsked, 0) != 0 && !m_loading)
        emit keyringAnswered();
}

void SessionStore::keyringRead(quint64 ask, const CredentialStore::Found &found) {
    if (ask != m_keyringAsked)
        return; // asked before a sign-in, an expiry or a sign-out
    m_keyringAsked = 0;
    // At the start the account is shown while the keyring is asked; later it is a held one.
    const bool atStart = m_saved.account.has_value();
    const std::optional<Account> account = atStart ? m_saved.account : m_saved.heldAccount;
    if (!account) {
        emit keyringAnswered();
        return;
    }
    using Kind = CredentialStore::Found::Kind;
    if (found.kind == Kind::unreadable) {
        // The keyring cannot be read now (still locked at login, its prompt dismissed, its service not
        // up yet or gone): this run is expired, but the session file keeps the account for the next
        // start, and the keyring's item is left as it is.
        m_keyringLocked = found.locked;
        if (atStart) {
            qCWarning(lcRepository, "The keyring could not be read (%s); signed out until it can be",
                      qUtf8Printable(found.problem));
            m_saved.heldAccount = account;
            ++m_generation;
            publish(std::nullopt);
        } else {
            // Still unreadable: the sign-in screen may tell it otherwise now (locked, or not reached).
            emit accountChanged();
        }
        if (!m_loading)
            emit keyringAnswered();
        return;
    }
    const std::optional<QString> item = found.kind == Kind::item ? std::optional<QString>(found.secret) : std::nullopt;
    m_credential = item;
    std::optional<QString> token = item ? tokenIn(*item, account->email) : std::nullopt;
    // An earlier version's item does not say whose token it is: only the service can tell, and until
    // it has, the token is used for nothing else (confirmToken()).
    const bool bare = item && isBareItem(*item);
    if (!token && !bare) {
        // No token of this account (none, or another account's): an account without its token could
        // send nothing, yet would look signed in. Expired instead: the sign-in screen offers the
        // owner's e-mail again.
        if (atStart && m_loading) {
            m_saved.account.reset();
        } else {
            expire();
        }
        if (!m_loading)
            emit keyringAnswered();
        return;
    }
    m_saved.heldAccount.reset();
    m_keyringLocked = false;
    if (token)
        m_saved.token = token;
    else
        m_unconfirmedToken = item;
    if (!atStart) {
        // The keyring can be read again: the held account is signed in as it was.
        qCInfo(lcRepository, "The keyring can be read again; signed in");
        ++m_generation;
        publish(account);
    }
    if (!m_loading)
        emit keyringAnswered();
}

void SessionStore::confirmToken(const VerblySession &answer) {
    if (!m_unconfirmedToken || !m_saved.account || m_saved.account->email != answer.account.email)
        return;
    // Kept in the keyring in the current form from now on, with the account it signs in.
    m_unconfirmedToken.reset();
    m_saved.token = answer.token;
    publish(answer.account);
}

void SessionStore::rejectUnconfirmedToken() {
    if (!m_unconfirmedToken)
        return;
    // Another account's token (or none the service knows): it leaves the keyring, and the start is
    // expired.
    m_unconfirmedToken.reset();
    expire();
}

void SessionStore::signingIn(const QString &email, quint64 fromSave) {
    // Another account's sign-in lets a held account go, in the same write that names its owner: the
    // held account's state is about to be replaced by this one's.
    if (m_saved.heldAccount && m_saved.heldAccount->email != email) {
        m_saved.heldAccount.reset();
        m_keyringLocked = false;
        stopAskingKeyring();
        if (m_saved.owner == email)
            m_writer->write(m_saved);
    }
    if (m_saved.owner == email)
        return;
    // The saves from `fromSave` on hold this account's state: each one's record names it, and the
    // session file names it as the owner before the first of them can take the state file's name.
    m_saved.owner = email;
    m_saved.marks = Marks::none(email);
    m_saved.knownContacts.clear();
    m_saved.sent.clear();
    m_writer->write(m_saved, [&](Writer::Scope scope) {
        scope.epochs.removeIf([&](const Writer::Epoch &epoch) { return epoch.from >= fromSave; });
        scope.epochs.append({fromSave, m_saved.marks});
    });
}

void SessionStore::signInAbandoned(const std::optional<QString> &owner, const Marks &marks, quint64 fromSave) {
    if (m_saved.owner == owner)
        return;
    m_saved.owner = owner;
    m_saved.marks = marks;
    m_writer->write(m_saved, [&](Writer::Scope scope) {
        scope.epochs.removeIf([&](const Writer::Epoch &epoch) { return epoch.from >= fromSave; });
        scope.epochs.append({fromSave, marks});
    });
}

void SessionStore::signedIn(const VerblySession &session) {
    m_saved.token = session.token;
    m_saved.owner = session.account.email;
    m_saved.heldAccount.reset();
    m_keyringLocked = false;
    m_unconfirmedToken.reset();
    stopAskingKeyring();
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
    m_saved.heldAccount.reset();
    m_keyringLocked = false;
    m_unconfirmedToken.reset();
    stopAskingKeyring();
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::signOut() {
    m_saved = Saved{};
    m_keyringLocked = false;
    m_unconfirmedToken.reset();
    stopAskingKeyring();
    ++m_generation;
    // The records go with the account; the saves still on their way hold its marks, and whose state
    // they are, so a start that finds one of them puts the signed-out state in its place. What a
    // write killed before its rename left beside the file goes too.
    m_writer->sweepBeforeNextWrite();
    m_writer->write(m_saved, [](Writer::Scope scope) {
        scope.files.records.clear();
        scope.files.resetPending = true;
        scope.resetDoneFrom.reset();
    });
    writeCredential();
    emit accountChanged();
}

bool SessionStore::isResetPending() const {
    return m_writer->read([](const Files &files, const QList<Writer::Epoch> &) { return files.resetPending; });
}

void SessionStore::beginReset() {
    m_saved.marks = Marks{};
    m_saved.knownContacts.clear();
    m_saved.sent.clear();
    m_writer->write(m_saved, [](Writer::Scope scope) {
        scope.files.records.clear();
        scope.files.resetPending = true;
        scope.resetDoneFrom.reset();
    });
}

void SessionStore::stateReset(quint64 save) {
    m_saved.marks = Marks{};
    m_saved.sent.clear();
    m_writer->write(m_saved, [&](Writer::Scope scope) {
        scope.epochs.removeIf([&](const Writer::Epoch &epoch) { return epoch.from >= save; });
        scope.epochs.append({save, Marks{}});
        scope.files.resetPending = true;
        scope.resetDoneFrom = save;
    });
}

void SessionStore::synced(const Marks &marks, std::optional<quint64> fromSave) {
    if (marks.owner != m_saved.marks.owner && marks.owner != m_saved.owner)
        m_saved.knownContacts.clear(); // another account's
    m_saved.marks = marks;
    if (marks.syncedContactIds)
        m_saved.knownContacts.unite(*marks.syncedContactIds);
    // What was sent since the former marks is in these: the service's state they describe holds it, or
    // never took it.
    m_saved.sent.clear();
    const quint64 from = fromSave.value_or(noSaveYet);
    // One record: the marks, and the state files that hold them.
    m_writer->write(m_saved, [&](Writer::Scope scope) {
        scope.epochs.removeIf([&](const Writer::Epoch &epoch) { return epoch.from >= from; });
        scope.epochs.append({from, m_saved.marks});
        for (FileRecord &record : scope.files.records) {
            if (record.save >= from)
                record.marks = m_saved.marks;
        }
    });
    writeCredential();
}

SessionStore::Sending SessionStore::sending(const SharedFingerprints &sent) {
    // Of the same state sent again (an upload tried again after a failure), one is enough.
    const bool added = !m_saved.sent.contains(sent);
    if (added)
        m_saved.sent.append(sent);
    return {m_writer->write(m_saved), added};
}

void SessionStore::notTaken(const SharedFingerprints &sent) {
    // Nothing waits for this write: should it be lost, the state stays listed, as if its fate were
    // unknown, which costs nothing but its room.
    if (m_saved.sent.removeOne(sent))
        m_writer->write(m_saved);
}

void SessionStore::noneTaken() {
    if (m_saved.sent.isEmpty())
        return;
    m_saved.sent.clear();
    m_writer->write(m_saved);
}

bool SessionStore::hasWritten(quint64 write) const {
    return m_writer->hasEnded(write);
}

void SessionStore::setStateFileCoveringFrom(quint64 save) {
    m_writer->change([&](Writer::Scope scope) {
        if (scope.epochs.isEmpty() || scope.epochs.constLast().from != noSaveYet)
            return;
        const Writer::Epoch pending = scope.epochs.takeLast();
        scope.epochs.removeIf([&](const Writer::Epoch &epoch) { return epoch.from >= save; });
        scope.epochs.append({save, pending.marks});
        for (FileRecord &record : scope.files.records) {
            if (record.save >= save)
                record.marks = pending.marks;
        }
    });
}

std::optional<SessionStore::Marks> SessionStore::stateFileRecord(const QString &fingerprint) const {
    return m_writer->read([&](const Files &files, const QList<Writer::Epoch> &) -> std::optional<Marks> {
        for (auto it = files.records.crbegin(); it != files.records.crend(); ++it) {
            if (it->fingerprint == fingerprint && (it->marks.owner || !it->marks.isEmpty()))
                return it->marks;
        }
        return std::nullopt;
    });
}

bool SessionStore::knowsAnyMarks() const {
    return !m_saved.marks.isEmpty() || m_writer->read([](const Files &files, const QList<Writer::Epoch> &) {
               return std::any_of(files.records.cbegin(), files.records.cend(), [](const FileRecord &record) {
                   return record.marks.owner || !record.marks.isEmpty();
               });
           });
}

QSet<QString> SessionStore::knownContactIds() const {
    QSet<QString> ids = m_saved.knownContacts;
    ids.unite(m_saved.marks.syncedContactIds.value_or(QSet<QString>{}));
    m_writer->read([&](const Files &files, const QList<Writer::Epoch> &) {
        for (const FileRecord &record : files.records) {
            if (record.marks.syncedContactIds)
                ids.unite(*record.marks.syncedContactIds);
        }
        return 0;
    });
    return ids;
}

void SessionStore::startRun(const std::optional<QString> &foundFingerprint, const Marks &marks) {
    m_saved.marks = marks;
    m_writer->write(
        m_saved,
        [&](Writer::Scope scope) {
            scope.epochs = {{1, marks}};
            scope.files.records.clear();
            if (foundFingerprint) {
                scope.files.records.append(FileRecord{*foundFingerprint, 0, marks});
                // A file the session vouches for holds what a sign-out's reset left, or a later state.
                scope.files.resetPending = false;
            } else if (scope.files.resetPending) {
                // The run's state came from no file: the first one written replaces what was there.
                scope.resetDoneFrom = 1;
            }
        },
        true);
}

void SessionStore::startUnread() {
    Marks marks = Marks::none(m_saved.owner);
    if (const QSet<QString> ids = knownContactIds(); !ids.isEmpty())
        marks.syncedContactIds = ids;
    m_saved.marks = marks;
}

int SessionStore::stateFileLanding(const QString &fingerprint, quint64 save, const QString &stateFolder) {
    const quint64 target = m_writer->changeAndCover([&](Writer::Scope scope) {
        const Writer::Epoch *epoch = nullptr;
        for (const Writer::Epoch &candidate : scope.epochs) {
            if (candidate.from <= save)
                epoch = &candidate;
        }
        scope.files.records.removeIf([&](const FileRecord &record) { return record.save == save; });
        scope.files.records.append(FileRecord{fingerprint, save, epoch ? epoch->marks : Marks{}});
    });
    // Whatever the session was told before this save is on the disk before the save is: a sign-out's
    // reset, the marks, and the record of these bytes.
    if (!m_writer->waitFor(target)) {
        const int error = m_writer->error();
        return error != 0 ? error : EIO;
    }
    // In place, but the folder's sync failed: a power cut may still bring the older session file
    // back. On one file system the renames reach the disk in the order they were made, so the state
    // file's rename never outlives the record's; on another, the state file waits until the record
    // is durable.
    const int unsynced = m_writer->syncedThrough(target);
    const QString sessionFolder = QFileInfo(m_path).absolutePath();
    if (unsynced == 0 || stateFolder.isEmpty() ||
        (m_sameFileSystem ? m_sameFileSystem(sessionFolder, stateFolder) : sameFileSystem(sessionFolder, stateFolder)))
        return 0;
    return unsynced;
}

void SessionStore::stateFileLanded(const QString &fingerprint, quint64 save, bool durable) {
    m_writer->change([&](Writer::Scope scope) {
        if (!durable) {
            // A power cut may still bring back the file whose name last reached the disk (the oldest
            // record) or any one put in place since: their records all stay. The state store puts
            // only a few files in place while their folder cannot be synced.
            return;
        }
        // Only the file in place is vouched for now.
        scope.files.records.removeIf(
            [&](const FileRecord &record) { return record.save < save || record.fingerprint != fingerprint; });
        if (scope.resetDoneFrom && save >= *scope.resetDoneFrom) {
            scope.files.resetPending = false;
            scope.resetDoneFrom.reset();
        }
        // No save older than this one lands any more: only the marks it holds and later ones are needed.
        qsizetype last = -1;
        for (qsizetype i = 0; i < scope.epochs.size(); ++i) {
            if (scope.epochs.at(i).from <= save)
                last = i;
        }
        if (last > 0)
            scope.epochs.remove(0, last);
    });
}

void SessionStore::publish(std::optional<Account> account) {
    m_saved.account = std::move(account);
    // While loading, the record is the file's: nothing to write, nobody to tell.
    if (m_loading)
        return;
    write();
    emit accountChanged();
}

std::optional<SessionStore::Saved> SessionStore::parse(const QByteArray &bytes, Files &files) {
    rapidjson::Document document;
    if (!parseJson(bytes, document) || !document.IsObject())
        return std::nullopt;

    Saved saved;
    if (!readOptionalString(document, "token", saved.token) || !readOptionalString(document, "owner", saved.owner) ||
        !readMarks(document, saved.marks))
        return std::nullopt;
    saved.marks.owner = saved.owner;

    if (const rapidjson::Value *account = jsonMember(document, "account")) {
        saved.account = Account::fromJson(*account);
        if (!saved.account)
            return std::nullopt;
    }
    if (const rapidjson::Value *ids = jsonMember(document, "knownContactIds")) {
        if (JsonResult<QStringList> list = readStringArray(*ids))
            saved.knownContacts = QSet<QString>(list->begin(), list->end());
    }
    // A state sent that cannot be read is unknown: a later merge takes the service's version of it.
    if (const rapidjson::Value *sent = jsonMember(document, "sentStates"); sent && sent->IsArray()) {
        for (const rapidjson::Value &entry : sent->GetArray()) {
            if (entry.IsObject()) {
                if (std::optional<SharedFingerprints> state = readShared(entry, sentKeys))
                    saved.sent.append(std::move(*state));
            }
        }
    }

    // Later additions: when they cannot be read they are unknown, which costs nothing else of the
    // session (a state file then is not vouched for, and is merged with the account's whole state).
    if (const rapidjson::Value *records = jsonMember(document, "stateFiles"); records && records->IsArray()) {
        for (const rapidjson::Value &entry : records->GetArray()) {
            FileRecord record;
            std::optional<QString> fingerprint;
            if (!entry.IsObject() || !readOptionalString(entry, "fingerprint", fingerprint) || !fingerprint ||
                !readOptionalString(entry, "owner", record.marks.owner) || !readMarks(entry, record.marks))
                continue;
            record.fingerprint = *fingerprint;
            files.records.append(record);
        }
    }
    // Files of earlier versions name the state files they vouch for under the session's own marks.
    for (const char *key : {"stateFileFingerprint", "pendingStateFileFingerprint"}) {
        std::optional<QString> fingerprint;
        if (readOptionalString(document, key, fingerprint) && fingerprint)
            files.records.append(FileRecord{*fingerprint, 0, saved.marks});
    }
    if (const rapidjson::Value *reset = jsonMember(document, "resetToSignedOut"))
        files.resetPending = !reset->IsBool() || reset->GetBool(); // when in doubt, reset
    return saved;
}

QByteArray SessionStore::encode(const Saved &saved, const Files &files) {
    JsonWriter writer;
    writer.StartObject();
    if (const std::optional<Account> &account = saved.account ? saved.account : saved.heldAccount) {
        writer.Key("account");
        account->writeJson(writer);
    }
    if (saved.owner) {
        writer.Key("owner");
        writer.String(*saved.owner);
    }
    writeMarks(writer, saved.marks);
    if (!saved.knownContacts.isEmpty()) {
        QStringList ids(saved.knownContacts.begin(), saved.knownContacts.end());
        std::sort(ids.begin(), ids.end());
        writer.Key("knownContactIds");
        writeJson(writer, ids);
    }
    if (!saved.sent.isEmpty()) {
        writer.Key("sentStates");
        writer.StartArray();
        for (const SharedFingerprints &sent : saved.sent) {
            writer.StartObject();
            writeShared(writer, sent, sentKeys);
            writer.EndObject();
        }
        writer.EndArray();
    }
    // The signed-out state needs no record: nothing of an account is in it to keep or to leave. Its
    // record stays in memory, for marks that may come to it.
    const auto needed = [](const FileRecord &record) { return record.marks.owner || !record.marks.isEmpty(); };
    if (std::any_of(files.records.cbegin(), files.records.cend(), needed)) {
        writer.Key("stateFiles");
        writer.StartArray();
        for (const FileRecord &record : files.records) {
            if (!needed(record))
                continue;
            writer.StartObject();
            writer.Key("fingerprint");
            writer.String(record.fingerprint);
            if (record.marks.owner) {
                writer.Key("owner");
                writer.String(*record.marks.owner);
            }
            writeMarks(writer, record.marks);
            writer.EndObject();
        }
        writer.EndArray();
    }
    if (files.resetPending) {
        writer.Key("resetToSignedOut");
        writer.Bool(true);
    }
    writer.EndObject();
    return writer.bytes();
}

void SessionStore::write() {
    // The file never holds the token. The writer encodes each record as it was at its change,
    // with what is recorded of state files then, and replaces the file.
    m_writer->write(m_saved);
    writeCredential();
}

void SessionStore::writeCredential() {
    // An item this run has not read yet, could not read, or whose account the service has not
    // confirmed yet, is left as it is.
    if (m_saved.heldAccount || m_unconfirmedToken || isAskingKeyring())
        return;
    const std::optional<QString> email = m_saved.account ? std::optional<QString>(m_saved.account->email) : m_saved.owner;
    const std::optional<QString> item =
        m_saved.token && email ? std::optional<QString>(credentialOf(*email, *m_saved.token)) : std::nullopt;
    if (m_credential && *m_credential == item)
        return;
    m_credential = item;
    QPointer<SessionStore> self(this);
    const auto done = [self, item](const CredentialStore::Done &done) {
        if (done.ok || !self)
            return;
        qCWarning(lcRepository, "The keyring did not take the session's token: %s", qUtf8Printable(done.problem));
        // Unknown again, unless something newer was asked since: the next write tries again.
        if (self->m_credential && *self->m_credential == item)
            self->m_credential.reset();
    };
    if (item)
        m_keyring->write(*item, done);
    else
        m_keyring->remove(done);
}
