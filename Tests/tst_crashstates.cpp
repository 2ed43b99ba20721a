// Every moment of every write of the state file and the session file, tried as a kill and as a power cut.
//
// Each scenario runs once through the program's own objects (ChatRepository, StateStore, SessionStore,
// VerblyAPI) against the in-process service, with a second computer of the same account and a second
// account. The first computer's disk is a CrashDisk: each call that writes, syncs or renames one of its
// files is a crash point, tried as a kill (the files as the calls left them) and as a power cut (only what
// was synced). From each crash state a fresh program starts on what the disk held, against the service as
// it was at that moment, and synchronises; the other computer, as its files were then, synchronises too.
// What the user must keep is then checked:
//   - an edit, a deletion or a message that a write put on the disk (the file the crash left holds it, and
//     its bytes are that account's: the session file's record of that file names it as owner, or only
//     that account's markers are in it), or that the program said was on the disk for good before the
//     crash (a flush that returned true, a write its store told durable), is kept on this computer and
//     reaches the service and the other computer;
//   - nothing the service held at that moment is lost, and a deletion it held never comes back;
//   - nothing of one account reaches another account's screen, state file or uploads, right after the
//     start and once the owner (or, on a computer signed out, the next account) has signed in;
//   - no file of a write that never ended is left beside the state and session files after the start;
//   - no state file is replaced by a run that has not read it (or set it aside first), and a file that
//     could not be used is, at every crash, still in place or in a copy set aside;
//   - a state file whose folder was away at the crash is read once it is back;
//   - what the program does after the start (a sign-in, a synchronisation) ends well.
// The disk knows which of its folders share a file system, and each file system commits its renames in
// order: a linked state folder lies on one of its own unless a scenario puts it on the support folder's.
// Some scenarios have the other computer upload between an edit and the first computer's own upload, or
// upload a read mark after the crash before the first computer synchronises, or the user change
// something again after the start before the next synchronisation: the edits hold, as the other computer
// did not change what they touched. While a folder cannot be synced, at most 8 state files are put in
// place (each one a power cut may bring back).
#include "CrashDisk.h"
#include "ModelJson.h"
#include "StatePayload.h"
#include "SyncComputer.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <atomic>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

namespace {

const QString bobEmail = u"bob@example.com"_s;

// The credential store of the computer whose disk crashes: its writes and removals are crash points, and its
// item goes with every crash state. It can be locked (reads fail) or refuse to store.
class JournaledKeyring final : public CredentialStore {
public:
    explicit JournaledKeyring(CrashDisk &disk) : m_disk(disk) {}
    Found read(bool, Abandon &) override {
        std::lock_guard lock(m_mutex);
        if (unreadable)
            return Found::unreadable(u"locked"_s, true);
        return m_secret ? Found::item(*m_secret) : Found::nothing();
    }
    Done write(const QString &secret, Abandon &) override {
        if (refusesWrites)
            return {false, u"refused"_s};
        m_disk.keyringChanged(secret);
        std::lock_guard lock(m_mutex);
        m_secret = secret;
        return {true, {}};
    }
    Done remove(Abandon &) override {
        if (refusesWrites)
            return {false, u"refused"_s};
        m_disk.keyringChanged(std::nullopt);
        std::lock_guard lock(m_mutex);
        m_secret.reset();
        return {true, {}};
    }
    bool answersAtOnce() const override { return true; }
    // The item put there by something else than this program (an earlier version).
    void put(const std::optional<QString> &secret) {
        m_disk.keyringChanged(secret);
        std::lock_guard lock(m_mutex);
        m_secret = secret;
    }
    std::optional<QString> secret() const {
        std::lock_guard lock(m_mutex);
        return m_secret;
    }

    std::atomic<bool> unreadable = false;
    std::atomic<bool> refusesWrites = false;

private:
    CrashDisk &m_disk;
    mutable std::mutex m_mutex;
    std::optional<QString> m_secret;
};

// Whose state a state file holds, from the bytes alone: the owner that the session file's record of that
// file names, or else the one account whose markers it holds; none when neither tells.
std::optional<QString> accountOf(const QByteArray &session, const QByteArray &state,
                                 const QHash<QString, QStringList> &markers) {
    const QString fingerprint = StateStore::fingerprintOf(state);
    const QJsonArray records = QJsonDocument::fromJson(session).object().value(u"stateFiles"_s).toArray();
    for (const QJsonValue &record : records) {
        const QJsonObject object = record.toObject();
        if (object.value(u"fingerprint"_s).toString() == fingerprint && object.value(u"owner"_s).isString())
            return object.value(u"owner"_s).toString();
    }
    std::optional<QString> found;
    for (auto it = markers.cbegin(); it != markers.cend(); ++it) {
        const bool holds = std::any_of(it->cbegin(), it->cend(),
                                       [&](const QString &marker) { return state.contains(marker.toUtf8()); });
        if (holds && found)
            return std::nullopt;
        if (holds)
            found = it.key();
    }
    return found;
}

QByteArray bytesOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One computer of the user: the program's own objects on a folder of its own ("state.json", which may be
// a link, and "session.json"), writing through the crash disk's calls or the system's.
class Computer {
public:
    Computer(FakeService &fake, QString folder, std::shared_ptr<CredentialStore> keyring, bool crashing)
        : m_fake(fake), m_folder(std::move(folder)), m_keyring(std::move(keyring)), m_crashing(crashing) {}
    ~Computer() {
        if (repository)
            end();
    }

    void start() {
        const DurableFile::Calls &calls = m_crashing ? CrashDisk::calls() : DurableFile::systemCalls();
        store = std::make_unique<StateStore>(
            statePath(), m_timings,
            [this, &calls](const QString &path, const QByteArray &bytes) {
                checkRead(path);
                const int result = StateStore::writeFile(path, bytes, calls);
                if (result == 0 && landedDurably)
                    landedDurably(bytes);
                return result;
            },
            [this, &calls](const QString &folder) {
                // A file in place whose folder is synced now is on the disk for good.
                const int result = DurableFile::syncFolder(QFile::encodeName(folder), calls);
                if (result == 0 && landedDurably)
                    landedDurably(bytesOf(statePath()));
                return result;
            },
            calls);
        session = std::make_unique<SessionStore>(sessionPath(), m_keyring, nullptr, calls, m_timings);
        if (m_crashing)
            session->setSameFileSystem(&CrashDisk::sameFileSystem);
        api = std::make_unique<VerblyAPI>(m_fake.url(), m_timings);
        repository = std::make_unique<ChatRepository>(*store, *session, *api, m_timings);
    }
    // The program's way out: the work under way ends, what is not on disk yet is written, and when that
    // fails the program leaves the marks as it does then.
    void end() {
        repository->stop();
        if (!repository->flush())
            repository->endWithStateUnwritten();
        else if (flushedDurably)
            flushedDurably();
        repository.reset();
        api.reset();
        session.reset();
        // Whatever the store still writes goes before it is gone (the check of what a write replaces
        // asks it what it read).
        store->flush();
        m_storeEnding = true;
        store.reset();
        m_storeEnding = false;
    }
    // The same after the quit's upload: when the state cannot be written, what the service lacks is sent
    // first.
    void endAfterTheUploadAtQuit() {
        if (repository->account() && !repository->serviceHoldsState() && !repository->flush())
            awaitTask(repository->sendBeforeQuitting());
        end();
    }

    [[nodiscard]] QString statePath() const { return m_folder + u"/state.json"_s; }
    [[nodiscard]] QString sessionPath() const { return m_folder + u"/session.json"_s; }
    [[nodiscard]] const QString &folder() const { return m_folder; }
    [[nodiscard]] const StoredState &state() const { return repository->state(); }
    // The state file as the disk holds it once everything saved is written; none when it cannot be read.
    [[nodiscard]] std::optional<StoredState> stateFile() const {
        repository->flush();
        QFile file(statePath());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        JsonResult<StoredState> state = decodeStoredState(file.readAll());
        return state ? std::optional<StoredState>(*state) : std::nullopt;
    }
    [[nodiscard]] std::optional<QString> account() const {
        return session->account() ? std::optional<QString>(session->account()->email) : std::nullopt;
    }

    template <typename Change> void change(Change change) { ChatRepositoryTesting::update(*repository, change); }
    bool signIn(const QString &code) { return awaitTask(repository->signInWithReviewCode(code)).succeeded(); }
    bool refresh() { return awaitTask(repository->refresh()).succeeded(); }
    bool upload() { return awaitTask(ChatRepositoryTesting::sync(*repository, false)).succeeded(); }
    bool signOut() { return awaitTask(repository->signOut()).succeeded(); }
    bool deleteAccount() { return awaitTask(repository->deleteAccount()).succeeded(); }
    // Lets queued work run (the handlers of landed writes), then writes what waits.
    bool settle() {
        QTest::qWait(20);
        const bool written = repository->flush();
        if (written && flushedDurably)
            flushedDurably();
        return written;
    }
    // State files this computer replaced before it had read them.
    [[nodiscard]] QStringList unreadReplaced() const {
        std::lock_guard lock(m_mutex);
        return m_unreadReplaced;
    }

    std::unique_ptr<StateStore> store;
    std::unique_ptr<SessionStore> session;
    std::unique_ptr<VerblyAPI> api;
    std::unique_ptr<ChatRepository> repository;
    // Told of the bytes of every write that its store tells durable (on the store's thread), and after
    // every flush that returned true.
    std::function<void(const QByteArray &)> landedDurably;
    std::function<void()> flushedDurably;

private:
    // Before the state file is replaced: the file there is one this run read (or wrote), or it could not
    // be used and a copy of it is set aside beside it.
    void checkRead(const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray bytes = file.readAll();
        if (m_storeEnding)
            return;
        const std::optional<StateStore::FileMark> known = store->fileFingerprint();
        if (known && known->fingerprint == StateStore::fingerprintOf(bytes))
            return;
        // The copy lies beside the file at the end of the link.
        const QString end = QFileInfo(path).canonicalFilePath();
        const QDir folder = QFileInfo(end.isEmpty() ? path : end).dir();
        if (!decodeStoredState(bytes)) {
            const QStringList copies = folder.entryList({u"state-before-sync-*.json"_s}, QDir::Files);
            if (std::any_of(copies.cbegin(), copies.cend(),
                            [&](const QString &copy) { return bytesOf(folder.filePath(copy)) == bytes; }))
                return;
        }
        std::lock_guard lock(m_mutex);
        m_unreadReplaced.append(u"a state file of %1 bytes that this run had not read was replaced (it knew %2)"_s.arg(bytes.size()).arg(
            known ? u"a file of save %1"_s.arg(known->save) : u"no file"_s));
    }

    FakeService &m_fake;
    QString m_folder;
    std::shared_ptr<CredentialStore> m_keyring;
    bool m_crashing;
    Timings m_timings = quietTimings();
    mutable std::mutex m_mutex;
    QStringList m_unreadReplaced;
    std::atomic<bool> m_storeEnding = false;
};

// What a scenario makes: something the account must keep from the moment a write put it on the disk or
// the service held it.
struct Fact {
    QString account;
    QString what;
    std::function<bool(const StoredState &)> holds;
    // A contact deleted: it holds only in a set-up state (a signed-out or empty one proves nothing).
    std::optional<QString> deletedContact;
};

std::optional<StoredState> decoded(const std::optional<QByteArray> &bytes) {
    if (!bytes)
        return std::nullopt;
    JsonResult<StoredState> state = decodeStoredState(*bytes);
    return state ? std::optional<StoredState>(*state) : std::nullopt;
}

std::optional<StoredState> serviceState(const FakeService::Holdings &holdings, const QString &email) {
    const auto it = holdings.states.constFind(email);
    return it == holdings.states.constEnd() ? std::nullopt : decoded(it->first);
}

QMap<QString, QByteArray> filesUnder(const QString &folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).isSymLink())
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(path.mid(folder.size() + 1), file.readAll());
    }
    return files;
}

void putFiles(const QString &folder, const QMap<QString, QByteArray> &files, const QMap<QString, QString> &links = {}) {
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        QDir(folder).mkpath(QFileInfo(folder + u'/' + it.key()).path());
        if (!QFile::link(it.value(), folder + u'/' + it.key()))
            qFatal("Cannot link %s", qPrintable(it.key()));
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = folder + u'/' + it.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            qFatal("Cannot write %s", qPrintable(path));
    }
}

// The first account's state at the start of every scenario: three contacts with a message each.
StoredState anasState() {
    StoredState state = onboarded({contact(u"ana-b1"_s, u"Lucia de Ana"_s, u"Spanish"_s),
                                   contact(u"ana-b2"_s, u"Yuki de Ana"_s, u"Japanese"_s),
                                   contact(u"ana-b3"_s, u"Doomed de Ana"_s, u"French"_s)},
                                  {message(u"ana-m1"_s, u"ana-b1"_s, u"hola de Ana"_s, 100),
                                   message(u"ana-m2"_s, u"ana-b2"_s, u"konnichiwa de Ana"_s, 200),
                                   message(u"ana-m3"_s, u"ana-b3"_s, u"bonjour de Ana"_s, 300)});
    state.profile.displayName = u"Ana Firstaccount"_s;
    state.profile.languages = {LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s),
                               LanguageSettings(u"French"_s)};
    return state;
}

bool hasText(const StoredState &state, const QString &botId, const QString &text) {
    return std::any_of(state.messages.cbegin(), state.messages.cend(),
                       [&](const ChatMessage &m) { return m.botId == botId && m.text == text; });
}

// One scenario: the service, the computer whose disk crashes ("desk"), the other computer of the first
// account ("laptop"), and what the scenario makes.
class CrashRun {
    // First, so that they go last: the computers write into them until they are gone.
    QTemporaryDir m_deskFolder;
    QTemporaryDir m_laptopFolder;

public:
    // How the first computer is when the crash points start.
    struct Setup {
        bool linked = false;        // its state file is a link into the folder "linked"
        bool signedOut = false;     // nothing on it yet, signed out (a fresh computer)
        bool bobHasState = false;   // the second account holds a contact and a message on the service
        bool linkedOnTheSameFileSystem = false; // "linked" lies on the support folder's file system, not
                                                // on one of its own
    };
    explicit CrashRun(bool linked) : CrashRun(Setup{linked}) {}
    explicit CrashRun(Setup setup) : m_linked(setup.linked) {
        fake.addReviewCode(u"R-ana"_s, anaEmail, u"Ana"_s);
        fake.addReviewCode(u"R-bob"_s, bobEmail, u"Bob"_s);
        markers.insert(anaEmail, {u"ana-b1"_s, u"ana-b2"_s, u"ana-b3"_s, u"ana-m1"_s, u"ana-m2"_s, u"ana-m3"_s,
                                  u"Lucia de Ana"_s, u"Yuki de Ana"_s, u"Doomed de Ana"_s, u"hola de Ana"_s,
                                  u"konnichiwa de Ana"_s, u"bonjour de Ana"_s, u"Ana Firstaccount"_s});
        markers.insert(bobEmail, {u"bob-c1"_s, u"Camille de Bob"_s, u"Bonjour de Bob"_s, u"Bob Secondaccount"_s});

        disk = std::make_unique<CrashDisk>(m_deskFolder.path());
        // A linked folder is a synced or mounted one: a file system of its own unless said otherwise.
        if (m_linked && !setup.linkedOnTheSameFileSystem)
            disk->setOwnFileSystem(u"linked"_s);
        deskKeyring = std::make_shared<JournaledKeyring>(*disk);
        desk = std::make_unique<Computer>(fake, m_deskFolder.path(), deskKeyring, true);
        laptop = std::make_unique<Computer>(fake, m_laptopFolder.path(), laptopKeyring, false);
        if (setup.bobHasState) {
            QTemporaryDir folder;
            Computer other(fake, folder.path(), std::make_shared<MemoryCredentialStore>(), false);
            other.start();
            if (!other.signIn(u"R-bob"_s))
                qFatal("The second account's sign-in failed");
            other.repository->completeOnboarding(u"Bob Secondaccount"_s, u"English"_s, {u"French"_s}, {});
            other.change([](StoredState &s) {
                s.bots.append(contact(u"bob-c1"_s, u"Camille de Bob"_s, u"French"_s));
                s.messages.append(message(u"bob-m1"_s, u"bob-c1"_s, u"Bonjour de Bob"_s, 900));
            });
            if (!other.settle() || !other.upload())
                qFatal("The second account's upload failed");
            other.end();
        }
        if (setup.signedOut) {
            // Ana's state is on the service (the laptop's), the first computer has nothing yet.
            writeStateFile(laptop->statePath(), anasState());
            laptop->start();
            if (!laptop->signIn(u"R-ana"_s) || !laptop->upload())
                qFatal("The scenario's sign-ins failed");
        } else {
            writeStateFile(desk->statePath(), anasState());
            desk->start();
            laptop->start();
            if (!desk->signIn(u"R-ana"_s) || !desk->upload() || !laptop->signIn(u"R-ana"_s))
                qFatal("The scenario's sign-ins failed");
            desk->end();
        }
        if (m_linked) {
            // The state file is kept in a folder of its own, through a link (a synced folder).
            QDir folder(m_deskFolder.path());
            folder.mkdir(u"linked"_s);
            if (QFile::exists(desk->statePath()) && !QFile::rename(desk->statePath(), folder.filePath(u"linked/state.json"_s)))
                qFatal("Cannot move the state file");
            if (!QFile::link(u"linked/state.json"_s, desk->statePath()))
                qFatal("Cannot link the state file");
        }
        desk->start();
        desk->settle();
        copyLaptop();
        fake.keepHistory();
        disk->arm([this] { return fake.version(); });
        // Journaling file systems: each commits its name changes in order.
        disk->setCommitsInOrder(QString(), true);
        if (m_linked)
            disk->setCommitsInOrder(u"linked"_s, true);
        desk->landedDurably = [this](const QByteArray &bytes) { claimDurable(bytes, u"a write its store told durable"_s); };
        desk->flushedDurably = [this] {
            if (m_syncFailing == 0)
                claimDurable(bytesOf(desk->statePath()), u"a flush that returned true"_s);
        };
        fake.server().clearRequests();
    }

    // The folder's sync fails (EIO) until allowed again; flushes meanwhile say nothing of durability.
    void syncFails(const QString &folder, bool fails) {
        disk->setSyncFails(folder, fails);
        m_syncFailing += fails ? 1 : -1;
    }
    // A computer that starts signed out, after a crash, signs this account in.
    void nextAccountSigningIn(const QString &email) { m_nextAccount = email; }
    // After a crash, the other computer opens a chat and uploads its read mark before this one
    // synchronises.
    void theOtherComputerUploadsAfterACrash() { m_laptopUploadsFirst = true; }
    // After a crash, once this computer runs signed in as the account, the user makes another change
    // before the next synchronisation: what it makes must hold everywhere once both have synchronised.
    void afterTheStart(const QString &account, std::function<void(Computer &)> edit, QList<Fact> made,
                       const QStringList &newMarkers = {}) {
        m_afterStart = AfterStart{account, std::move(edit), std::move(made)};
        markers[account].append(newMarkers);
    }
    // Bytes on the disk that must stay there: in the state file, or in a copy set aside beside it.
    void keptAside(const QString &what, const QByteArray &bytes) { m_keptAside.append({what, bytes}); }
    static QString reviewCodeOf(const QString &email) { return email == anaEmail ? u"R-ana"_s : u"R-bob"_s; }

    // Something the scenario makes, and the markers that only its account's state may hold.
    void fact(const QString &account, const QString &what, std::function<bool(const StoredState &)> holds,
              const QStringList &newMarkers = {}) {
        facts.append(Fact{account, what, std::move(holds), std::nullopt});
        markers[account].append(newMarkers);
    }
    void deletion(const QString &account, const QString &contactId) {
        facts.append(Fact{account, u"the deletion of the contact %1"_s.arg(contactId),
                          [contactId](const StoredState &s) {
                              return !s.bot(contactId) &&
                                     std::none_of(s.messages.cbegin(), s.messages.cend(),
                                                  [&](const ChatMessage &m) { return m.botId == contactId; });
                          },
                          contactId});
    }
    // A check of the scenario's own run, which does not stop it.
    void expect(bool holds, const QString &problem) {
        if (!holds)
            m_runProblems.append(u"in the scenario's run, "_s + problem);
    }
    // The laptop's files as they are now, for the crash points from here on.
    void copyLaptop() {
        laptop->settle();
        m_laptopCopies.append({filesUnder(m_laptopFolder.path()), laptopKeyring->secret});
        if (disk && m_laptopCopies.size() > 1)
            disk->otherComputerCopied();
    }
    [[nodiscard]] QString deskFolder() const { return m_deskFolder.path(); }

    // Ends the recording and checks the scenario's end and every crash state; the test fails with the
    // problems found.
    void finish(const char *name) {
        disk->disarm();
        QStringList problems = m_runProblems + endProblems();
        // While a folder cannot be synced, only a few state files are put in place: a power cut may bring
        // back any of them, and the session keeps a record of each.
        const QString stateName = m_linked ? u"linked/state.json"_s : u"state.json"_s;
        if (const int most = disk->mostRenamesOntoNotOnDisk(stateName); most > mostStateFilesNotOnDisk)
            problems.append(u"in the scenario's run, %1 state files took the name %2 before their names were on the "
                            "disk (a power cut could bring back any of them, and the session file keeps a record of "
                            "each; at most %3)"_s
                                .arg(most)
                                .arg(stateName)
                                .arg(mostStateFilesNotOnDisk));
        for (const QString &problem : desk->unreadReplaced())
            problems.append(u"in the scenario's run, "_s + problem);
        const QList<CrashDisk::CrashState> states = disk->states();
        int tried = 0;
        for (const CrashDisk::CrashState &state : states) {
            ++tried;
            for (const QString &problem : recover(state))
                problems.append(state.describe() + u": "_s + problem);
        }
        const qsizetype away = std::count_if(states.cbegin(), states.cend(),
                                             [](const CrashDisk::CrashState &state) { return !state.movedAway.isEmpty(); });
        // What the scenario asks to happen after the start happened in some crash state: else its claims
        // were never checked (said first, so that no list of other problems hides it).
        if (m_afterStart && m_editedAfterStart == 0)
            problems.prepend(u"in none of the %1 crash states did the change after the start run (no start "
                             "was signed in as %2), so what it makes was never checked"_s.arg(states.size())
                                 .arg(m_afterStart->account));
        if (m_laptopUploadsFirst && m_laptopUploadedAfterStart == 0)
            problems.prepend(u"in none of the %1 crash states did the other computer upload after the crash "
                             "(it was never signed in), so no start met its upload"_s.arg(states.size()));
        qInfo("%s: %d crash points, %lld distinct crash states tried (%lld with a folder away)", name,
              disk->crashPoints(), qlonglong(states.size()), qlonglong(away));
        if (m_afterStart)
            qInfo("%s: the change after the start ran in %d crash states", name, m_editedAfterStart);
        if (m_laptopUploadsFirst)
            qInfo("%s: the other computer uploaded after the crash in %d crash states", name,
                  m_laptopUploadedAfterStart);
        if (!problems.isEmpty()) {
            QStringList shown = problems.mid(0, 25);
            if (problems.size() > shown.size())
                shown.append(u"... and %1 more"_s.arg(problems.size() - shown.size()));
            QFAIL(qPrintable(u"%1 problems in %2:\n"_s.arg(problems.size()).arg(QLatin1String(name)) +
                             shown.join(u'\n')));
        }
    }

    FakeService fake;
    std::unique_ptr<CrashDisk> disk;
    std::shared_ptr<JournaledKeyring> deskKeyring;
    std::shared_ptr<MemoryCredentialStore> laptopKeyring = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<Computer> desk;
    std::unique_ptr<Computer> laptop;
    QList<Fact> facts;
    QHash<QString, QStringList> markers;

private:
    struct LaptopCopy {
        QMap<QString, QByteArray> files;
        std::optional<QString> keyring;
    };
    struct AfterStart {
        QString account;
        std::function<void(Computer &)> edit;
        QList<Fact> facts;
    };
    static constexpr int mostStateFilesNotOnDisk = 8;

    // The scenario's own end, as it ran: what it made is everywhere, and no upload carried another
    // account's state.
    QStringList endProblems() {
        QStringList problems;
        const FakeService::Holdings now = fake.holdings();
        for (const Fact &fact : facts) {
            if (!fake.hasAccount(fact.account))
                continue;
            const std::optional<StoredState> held = serviceState(now, fact.account);
            if (!held || !fact.holds(*held))
                problems.append(u"at the end of the scenario, %1 is not on the service"_s.arg(fact.what));
            if (desk->repository && desk->session->owner() == fact.account && !fact.holds(desk->state()))
                problems.append(u"at the end of the scenario, %1 is not on this computer"_s.arg(fact.what));
        }
        problems.append(uploadLeaks(fake, u"during the scenario"_s));
        return problems;
    }

    // Uploads of one account that carry what only another account's state holds.
    QStringList uploadLeaks(const FakeService &service, const QString &when) const {
        QStringList problems;
        for (const FakeService::Request &request : service.requests("PUT", statePath)) {
            const QByteArray authorization = request.header("Authorization");
            const std::optional<QString> uploader =
                service.emailOfIssuedToken(QString::fromUtf8(authorization.mid(qsizetype(qstrlen("Bearer ")))));
            for (auto it = markers.cbegin(); it != markers.cend(); ++it) {
                if (it.key() == uploader)
                    continue;
                for (const QString &marker : it.value()) {
                    if (request.body.contains(marker.toUtf8()))
                        problems.append(u"%1, an upload of %2 carried %3's \"%4\""_s.arg(
                            when, uploader.value_or(u"nobody"_s), it.key(), marker));
                }
            }
        }
        return problems;
    }

    // Starts a fresh program from the crash state and checks what it keeps.
    QStringList recover(const CrashDisk::CrashState &crash) const {
        QStringList problems;
        QTemporaryDir deskFolder;
        QTemporaryDir laptopFolder;
        putFiles(deskFolder.path(), crash.files, crash.links);
        for (auto it = crash.movedAway.cbegin(); it != crash.movedAway.cend(); ++it)
            QDir(deskFolder.path()).mkpath(it.key());
        const LaptopCopy &laptopCopy = m_laptopCopies.at(crash.otherComputerCopy);
        putFiles(laptopFolder.path(), laptopCopy.files);
        const FakeService::Holdings then = fake.holdingsAt(crash.serviceVersion);
        FakeService service;
        service.addReviewCode(u"R-ana"_s, anaEmail, u"Ana"_s);
        service.addReviewCode(u"R-bob"_s, bobEmail, u"Bob"_s);
        service.restore(then);

        // The state file the crash left (also in a folder that was away then), and whose state it holds.
        const QString stateName = crash.links.value(u"state.json"_s, u"state.json"_s);
        QString stateAt = stateName;
        for (auto it = crash.movedAway.cbegin(); it != crash.movedAway.cend(); ++it) {
            if (stateName.startsWith(it.value() + u'/'))
                stateAt = it.key() + stateName.mid(it.value().size());
        }
        const std::optional<QByteArray> stateBytes =
            crash.files.contains(stateAt) ? std::optional<QByteArray>(crash.files.value(stateAt)) : std::nullopt;
        const std::optional<StoredState> fileThen = decoded(stateBytes);
        const std::optional<QString> accountThen =
            stateBytes ? accountOf(crash.files.value(u"session.json"_s), *stateBytes, markers) : std::nullopt;
        // What an unusable file held is in it still, or in a copy set aside.
        const auto keptAsideIn = [this](const QMap<QString, QByteArray> &files, const QString &when) {
            QStringList lost;
            for (const auto &[what, bytes] : m_keptAside) {
                if (std::none_of(files.cbegin(), files.cend(), [&](const QByteArray &file) { return file == bytes; }))
                    lost.append(u"%1%2 is neither in the state file nor set aside beside it"_s.arg(when, what));
            }
            return lost;
        };
        problems.append(keptAsideIn(crash.files, QString()));

        auto deskKeys = std::make_shared<MemoryCredentialStore>();
        deskKeys->secret = crash.keyring;
        Computer desk(service, deskFolder.path(), deskKeys, false);
        desk.start();
        // Nothing of a write that never ended is left once the program has started (and written what
        // its start writes).
        desk.repository->flush();
        const QMap<QString, QByteArray> started = filesUnder(deskFolder.path());
        for (const QString &name : started.keys()) {
            const bool setAside = QFileInfo(name).path() == QFileInfo(stateAt).path() &&
                                  QRegularExpression(u"^state-before-sync-[0-9]+\\.json$"_s).match(QFileInfo(name).fileName()).hasMatch();
            if (name != u"session.json"_s && name != stateName && name != stateAt && !setAside)
                problems.append(u"\"%1\" is left beside the files after the start"_s.arg(name));
        }
        problems.append(keptAsideIn(started, u"after the start, "_s));
        // Right after the start: the signed-out state, or the state of the account that owns it.
        problems.append(leaks(desk, service.holdings(), u"right after the start, "_s));

        // What the start is followed by ends, and ends well.
        const auto ended = [&](bool well, const QString &what) {
            if (!well)
                problems.append(u"%1 after the start failed"_s.arg(what));
        };
        auto laptopKeys = std::make_shared<MemoryCredentialStore>();
        laptopKeys->secret = laptopCopy.keyring;
        Computer laptop(service, laptopFolder.path(), laptopKeys, false);
        if (m_laptopUploadsFirst) {
            laptop.start();
            if (laptop.session->token()) {
                ended(laptop.refresh(), u"the other computer's synchronisation"_s);
                laptop.repository->openConversation(u"ana-b1"_s);
                laptop.settle();
                ended(laptop.upload(), u"the other computer's upload"_s);
                ++m_laptopUploadedAfterStart;
            }
        }
        // The user's change after the start, before this computer's next synchronisation.
        bool edited = false;
        const auto edit = [&] {
            if (edited || !m_afterStart || !desk.session->token() || desk.session->owner() != m_afterStart->account)
                return;
            m_afterStart->edit(desk);
            desk.settle();
            edited = true;
            ++m_editedAfterStart;
        };
        if (desk.session->token()) {
            edit();
            ended(desk.refresh(), u"the synchronisation"_s);
            ended(desk.upload(), u"the upload"_s);
        } else if (const std::optional<QString> owner = desk.session->owner()) {
            // The owner signs in again, and what its state file holds reaches its account.
            ended(desk.signIn(reviewCodeOf(*owner)), u"the sign-in of %1"_s.arg(*owner));
        } else if (m_nextAccount) {
            ended(desk.signIn(reviewCodeOf(*m_nextAccount)), u"the sign-in of %1"_s.arg(*m_nextAccount));
        }
        if (!edited && desk.session->token()) {
            edit();
            if (edited)
                ended(desk.upload(), u"the upload"_s);
        }
        desk.settle();
        if (!crash.movedAway.isEmpty()) {
            // The folder comes back: the file in it is read, and merged with what the run did meanwhile.
            for (auto it = crash.movedAway.cbegin(); it != crash.movedAway.cend(); ++it) {
                QDir(deskFolder.path()).rmdir(it.value());
                if (!QDir(deskFolder.path()).rename(it.key(), it.value()))
                    qFatal("Cannot move %s back", qPrintable(it.key()));
            }
            if (!QTest::qWaitFor([&] { return !desk.repository->saveProblem() && desk.repository->flush(); }, 10000))
                problems.append(u"the state is not written once the folder is back"_s);
            if (desk.session->token()) {
                ended(desk.refresh(), u"the synchronisation once the folder was back"_s);
                ended(desk.upload(), u"the upload once the folder was back"_s);
            }
            desk.settle();
        }

        if (!laptop.repository)
            laptop.start();
        if (laptop.session->token())
            ended(laptop.refresh(), u"the other computer's synchronisation"_s);

        const FakeService::Holdings now = service.holdings();
        const std::optional<QString> owner = desk.session->owner();
        const std::optional<StoredState> fileNow = desk.stateFile();
        QList<Claim> claims;
        {
            std::lock_guard lock(m_claimsMutex);
            for (const Claim &claim : m_claims) {
                if (claim.point < crash.point)
                    claims.append(claim);
            }
        }
        QHash<QString, QSet<QString>> deleted; // by account: the contacts whose deletion must hold
        // What the change after the start made holds everywhere.
        for (const Fact &fact : edited ? m_afterStart->facts : QList<Fact>()) {
            if (fact.deletedContact)
                deleted[fact.account].insert(*fact.deletedContact);
            const QString what = fact.what + u", made after the start,"_s;
            if (!fact.holds(serviceState(now, fact.account).value_or(StoredState{})))
                problems.append(u"%1 is lost on the service"_s.arg(what));
            if (owner == fact.account && !fact.holds(desk.state()))
                problems.append(u"%1 is lost on this computer"_s.arg(what));
            if (owner == fact.account && !(fileNow && fact.holds(*fileNow)))
                problems.append(u"%1 is lost in this computer's state file"_s.arg(what));
            if (laptop.account() == fact.account && !fact.holds(laptop.state()))
                problems.append(u"%1 is not on the other computer"_s.arg(what));
        }
        for (const Fact &fact : facts) {
            const auto proves = [&](const std::optional<StoredState> &state) {
                return state && (!fact.deletedContact || state->profile.setupCompleted) && fact.holds(*state);
            };
            const bool inFile = accountThen == fact.account && proves(fileThen);
            const auto claimed = std::find_if(claims.cbegin(), claims.cend(), [&](const Claim &claim) {
                return claim.account == fact.account && proves(decoded(claim.bytes));
            });
            const bool onDisk = inFile || claimed != claims.cend();
            const bool onService = proves(serviceState(then, fact.account));
            if (!onDisk && !onService)
                continue;
            if (fact.deletedContact)
                deleted[fact.account].insert(*fact.deletedContact);
            const QString what =
                fact.what + (inFile     ? u", which the state file held,"_s
                             : onDisk ? u", which %1 at crash point %2 said was on the disk,"_s.arg(claimed->how).arg(claimed->point)
                                      : u", which the service held,"_s);
            if (service.hasAccount(fact.account) && !proves(serviceState(now, fact.account)))
                problems.append(u"%1 is lost on the service"_s.arg(what));
            if (owner == fact.account && !fact.holds(desk.state()))
                problems.append(u"%1 is lost on this computer"_s.arg(what));
            if (owner == fact.account && !(fileNow && fact.holds(*fileNow)))
                problems.append(u"%1 is lost in this computer's state file"_s.arg(what));
            if (laptop.account() == fact.account && !fact.holds(laptop.state()))
                problems.append(u"%1 is not on the other computer"_s.arg(what));
        }

        // What the service held is not lost.
        for (auto it = then.states.cbegin(); it != then.states.cend(); ++it) {
            const std::optional<StoredState> before = decoded(it->first);
            const std::optional<StoredState> after = serviceState(now, it.key());
            if (!before || !service.hasAccount(it.key()))
                continue;
            const QSet<QString> gone = deleted.value(it.key());
            const QStringList messagesAfter = after ? ids(after->messages) : QStringList();
            for (const BotProfile &bot : before->bots) {
                if (!gone.contains(bot.id) && !(after && after->bot(bot.id)))
                    problems.append(u"the contact %1 that %2's account held is gone from the service"_s.arg(bot.id, it.key()));
            }
            for (const ChatMessage &m : before->messages) {
                if (!gone.contains(m.botId) && !messagesAfter.contains(m.id))
                    problems.append(u"the message \"%1\" that %2's account held is gone from the service"_s.arg(m.text, it.key()));
            }
        }

        // Nothing of one account reaches another's screen, state file or account.
        problems.append(leaks(desk, now, QString()));
        problems.append(uploadLeaks(service, u"after the start"_s));
        problems.append(desk.unreadReplaced());
        laptop.end();
        desk.end();
        return problems;
    }

    // What of one account the computer shows or keeps while it is not that account's, and what of one
    // account another account holds on the service.
    QStringList leaks(const Computer &desk, const FakeService::Holdings &held, const QString &when) const {
        QStringList problems;
        const std::optional<QString> owner = desk.session->owner();
        const QByteArray screen = encodeStoredState(desk.state());
        const QByteArray file = bytesOf(desk.statePath());
        for (auto it = markers.cbegin(); it != markers.cend(); ++it) {
            for (const QString &marker : it.value()) {
                const QByteArray bytes = marker.toUtf8();
                if (owner != it.key() && screen.contains(bytes))
                    problems.append(u"%1this computer (owner %2) shows %3's \"%4\""_s.arg(when, owner.value_or(u"nobody"_s), it.key(), marker));
                if (owner != it.key() && file.contains(bytes))
                    problems.append(u"%1this computer's state file (owner %2) holds %3's \"%4\""_s.arg(when, owner.value_or(u"nobody"_s), it.key(), marker));
                for (auto state = held.states.cbegin(); state != held.states.cend(); ++state) {
                    if (state.key() != it.key() && state->first.contains(bytes))
                        problems.append(u"%1%2's account on the service holds %3's \"%4\""_s.arg(when, state.key(), it.key(), marker));
                }
            }
        }
        return problems;
    }

    // Something the program said was on the disk for good, at a crash point: every later crash state
    // must keep what it holds.
    struct Claim {
        int point = 0;
        QString account;
        QByteArray bytes;
        QString how;
    };
    void claimDurable(const QByteArray &bytes, const QString &how) {
        const std::optional<QString> account = accountOf(bytesOf(desk->sessionPath()), bytes, markers);
        if (!account || bytes.isEmpty())
            return;
        {
            std::lock_guard lock(m_claimsMutex);
            if (std::any_of(m_claims.cbegin(), m_claims.cend(), [&](const Claim &claim) { return claim.bytes == bytes; }))
                return; // the same bytes claimed before
            m_claims.append(Claim{disk->lastPoint(), *account, bytes, how});
        }
        disk->durableClaimed();
    }

    bool m_linked = false;
    int m_syncFailing = 0;
    std::optional<QString> m_nextAccount;
    bool m_laptopUploadsFirst = false;
    std::optional<AfterStart> m_afterStart;
    // The crash states in which the change after the start, and the other computer's upload after the
    // crash, ran.
    mutable int m_editedAfterStart = 0;
    mutable int m_laptopUploadedAfterStart = 0;
    QList<QPair<QString, QByteArray>> m_keptAside;
    mutable std::mutex m_claimsMutex;
    QList<Claim> m_claims;
    QList<LaptopCopy> m_laptopCopies;
    QStringList m_runProblems;
};

bool renamedYuki(const StoredState &s) {
    return s.bot(u"ana-b2"_s) && s.bot(u"ana-b2"_s)->displayName == u"Yuki-chan de Ana"_s;
}

// The rename of ana-b2 is a fact the run must keep once it is on the disk or on the service.
void expectRenamedYuki(CrashRun &run) {
    run.fact(anaEmail, u"the contact ana-b2 renamed to \"Yuki-chan de Ana\""_s, renamedYuki, {u"Yuki-chan de Ana"_s});
}

void renameYuki(Computer &computer) {
    BotProfile yuki = *computer.state().bot(u"ana-b2"_s);
    yuki.displayName = u"Yuki-chan de Ana"_s;
    computer.repository->saveBot(yuki);
}

} // namespace

class TestCrashStates : public QObject {
    Q_OBJECT

private slots:
    void aMessageAndItsReply() {
        CrashRun run(false);
        run.fact(anaEmail, u"the message \"Hablamos manana\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Hablamos manana"_s); }, {u"Hablamos manana"_s});
        run.fact(anaEmail, u"the reply \"Claro que si, Ana\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Claro que si, Ana"_s); },
                 {u"Claro que si, Ana"_s});
        run.fake.queueReplyTexts({uR"({"message":"Claro que si, Ana"})"_s});
        run.desk->repository->send(u"ana-b1"_s, u"Hablamos manana"_s);
        QTRY_VERIFY_WITH_TIMEOUT(hasText(run.desk->state(), u"ana-b1"_s, u"Claro que si, Ana"_s), 20000);
        run.desk->settle();
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("a message and its reply");
    }

    void editsOfContactsAndProfile() {
        CrashRun run(false);
        run.theOtherComputerUploadsAfterACrash();
        expectRenamedYuki(run);
        run.deletion(anaEmail, u"ana-b3"_s);
        run.fact(anaEmail, u"the profile name \"Ana Maria de Ana\""_s,
                 [](const StoredState &s) { return s.profile.displayName == u"Ana Maria de Ana"_s; }, {u"Ana Maria de Ana"_s});
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->repository->deleteBot(u"ana-b3"_s);
        run.desk->settle();
        run.desk->repository->saveProfile([](UserProfile &profile) { profile.displayName = u"Ana Maria de Ana"_s; });
        run.desk->settle();
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("a rename, a contact deleted, the profile name changed");
    }

    void theOtherComputerUploadsBetweenAnEditAndItsUpload() {
        CrashRun run(false);
        run.theOtherComputerUploadsAfterACrash();
        expectRenamedYuki(run);
        run.deletion(anaEmail, u"ana-b3"_s);
        run.fact(anaEmail, u"the profile name \"Ana Maria de Ana\""_s,
                 [](const StoredState &s) { return s.profile.displayName == u"Ana Maria de Ana"_s; }, {u"Ana Maria de Ana"_s});
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->repository->deleteBot(u"ana-b3"_s);
        run.desk->settle();
        run.desk->repository->saveProfile([](UserProfile &profile) { profile.displayName = u"Ana Maria de Ana"_s; });
        run.desk->settle();
        // The other computer, which touched none of that, opens a chat: its read mark is uploaded first.
        run.laptop->repository->openConversation(u"ana-b1"_s);
        const qint64 read = run.laptop->state().lastReadAt.value(u"ana-b1"_s);
        run.fact(anaEmail, u"the other computer's read mark of ana-b1"_s,
                 [read](const StoredState &s) { return s.lastReadAt.value(u"ana-b1"_s) >= read; });
        QVERIFY(run.laptop->upload());
        run.copyLaptop();
        // Refused as a conflict and merged with the other computer's; the service is down a moment for the
        // second attempt, so that what the merge recorded is on the disk while the service lacks the edits.
        // Only the merged state carries the other computer's read mark: the first attempt meets the
        // conflict, the second the refusal.
        run.fake.refuseUploadsHolding(QByteArray::number(read));
        QVERIFY(run.desk->upload());
        run.desk->settle();
        const StoredState inFile = decoded(bytesOf(run.desk->statePath())).value_or(StoredState{});
        run.expect(run.desk->state().lastReadAt.value(u"ana-b1"_s) >= read,
                   u"the first upload was not refused as a conflict and merged (the other computer's read "
                   "mark is not on this computer)"_s);
        run.expect(inFile.lastReadAt.value(u"ana-b1"_s) >= read,
                   u"the merge with the other computer's read mark is not in the state file"_s);
        run.expect(!renamedYuki(serviceState(run.fake.holdings(), anaEmail).value_or(StoredState{})),
                   u"the service took the merged upload that it was to refuse"_s);
        run.fake.refuseUploadsHolding({});
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("the other computer uploads between an edit and its upload");
    }

    void aDeletionTakenInFromTheOtherComputer() {
        CrashRun run(false);
        run.deletion(anaEmail, u"ana-b3"_s);
        run.laptop->repository->deleteBot(u"ana-b3"_s);
        QVERIFY(run.laptop->upload());
        run.copyLaptop();
        QVERIFY(run.desk->refresh());
        run.desk->settle();
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish("a deletion taken in from the other computer");
    }

    void aSignOutOrAnAccountDeletionThenAnotherAccount_data() {
        QTest::addColumn<bool>("deletion");
        QTest::addColumn<bool>("onlyTheStateFile"); // the state file's own folder refuses, the session's writes
        QTest::newRow("a sign-out, the support folder refusing") << false << false;
        QTest::newRow("an account deletion, the support folder refusing") << true << false;
        QTest::newRow("a sign-out, the state file's folder refusing") << false << true;
        QTest::newRow("an account deletion, the state file's folder refusing") << true << true;
    }
    void aSignOutOrAnAccountDeletionThenAnotherAccount() {
        QFETCH(bool, deletion);
        QFETCH(bool, onlyTheStateFile);
        CrashRun run(onlyTheStateFile);
        const QString refused = onlyTheStateFile ? u"linked"_s : QString();
        run.fact(bobEmail, u"Bob's contact bob-c1"_s, [](const StoredState &s) { return s.bot(u"bob-c1"_s).has_value(); });
        run.fact(bobEmail, u"Bob's message \"Bonjour de Bob\""_s,
                 [](const StoredState &s) { return hasText(s, u"bob-c1"_s, u"Bonjour de Bob"_s); });
        // The disk refuses the writes for a while.
        run.disk->setRefused(refused, true);
        QVERIFY(deletion ? run.desk->deleteAccount() : run.desk->signOut());
        QVERIFY(run.desk->signIn(u"R-bob"_s));
        run.desk->repository->completeOnboarding(u"Bob Secondaccount"_s, u"English"_s, {u"French"_s}, {});
        run.desk->change([](StoredState &s) {
            s.bots.append(contact(u"bob-c1"_s, u"Camille de Bob"_s, u"French"_s));
            s.messages.append(message(u"bob-m1"_s, u"bob-c1"_s, u"Bonjour de Bob"_s, 900));
        });
        QTest::qWait(50);
        run.disk->setRefused(refused, false);
        QTRY_VERIFY_WITH_TIMEOUT(run.desk->settle(), 10000);
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    void theLinkedStateFolderAwayAtAStartAfterAnEditNotUploaded() {
        CrashRun run(true);
        expectRenamedYuki(run);
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->end(); // before the upload
        run.disk->moveFolder(u"linked"_s, u"linked-away"_s);
        run.desk->start();
        run.desk->refresh();
        run.desk->repository->setTheme(ThemeChoice::dark);
        QTest::qWait(50);
        run.disk->moveFolder(u"linked-away"_s, u"linked"_s);
        QTRY_VERIFY_WITH_TIMEOUT(run.desk->state().bot(u"ana-b2"_s) && !run.desk->repository->saveProblem(), 10000);
        run.desk->settle();
        QVERIFY(run.desk->refresh());
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("the linked state folder away at a start after an edit not uploaded");
    }

    void theFileFromBeforeTheLastWritePutBack() {
        CrashRun run(false);
        expectRenamedYuki(run);
        run.deletion(anaEmail, u"ana-b3"_s);
        QFile before(run.desk->statePath());
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray older = before.readAll();
        // The rename and a deletion reach the disk; the program ends before its upload, and the next
        // run sends them.
        renameYuki(*run.desk);
        run.desk->repository->deleteBot(u"ana-b3"_s);
        run.desk->settle();
        run.desk->end();
        run.desk->start();
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        // A backup (or a synced folder's older copy) brings back the file from before the rename.
        run.disk->putFromOutside(u"state.json"_s, older);
        run.desk->start();
        QVERIFY(run.desk->refresh());
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("the file from before the last write put back after a start");
    }

    void theStateFileRefusingWhileTheAccountSynchronises() {
        CrashRun run(true);
        run.fact(anaEmail, u"the message \"Sin archivo\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Sin archivo"_s); }, {u"Sin archivo"_s});
        run.fact(anaEmail, u"the laptop's message \"Desde el portatil\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b2"_s, u"Desde el portatil"_s); },
                 {u"Desde el portatil"_s});
        run.deletion(anaEmail, u"ana-b3"_s);
        // The state file's folder refuses (a synced folder gone read-only) while the account moves on:
        // a message goes up, and a message and a deletion made on the laptop come down.
        run.disk->setRefused(u"linked"_s, true);
        run.desk->change([](StoredState &s) { s.messages.append(message(u"ana-m8"_s, u"ana-b1"_s, u"Sin archivo"_s, 800)); });
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.laptop->change([](StoredState &s) {
            s.messages.append(message(u"ana-m9"_s, u"ana-b2"_s, u"Desde el portatil"_s, 900));
        });
        run.laptop->repository->deleteBot(u"ana-b3"_s);
        QVERIFY(run.laptop->upload());
        run.copyLaptop();
        QVERIFY(run.desk->refresh());
        QTest::qWait(50);
        run.disk->setRefused(u"linked"_s, false);
        QTRY_VERIFY_WITH_TIMEOUT(run.desk->settle(), 10000);
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish("the state file refusing while the account synchronises");
    }

    void theSessionFolderRefusingWhileTheStateFileWrites() {
        CrashRun run(true);
        expectRenamedYuki(run);
        run.fact(anaEmail, u"the message \"Escrito sin sesion\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Escrito sin sesion"_s); }, {u"Escrito sin sesion"_s});
        run.disk->setRefused(QString(), true); // the session's folder; the state file's folder writes
        renameYuki(*run.desk);
        run.desk->change([](StoredState &s) {
            s.messages.append(message(u"ana-m9"_s, u"ana-b1"_s, u"Escrito sin sesion"_s, 950));
        });
        QTest::qWait(50);
        run.disk->setRefused(QString(), false);
        // Once the folder takes writes again, both files become current by themselves.
        run.expect(QTest::qWaitFor([&] { return run.desk->settle(); }, 10000),
                   u"the state and the session are not both on disk after the folder came back"_s);
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("the session folder refusing while the state file writes");
    }

    void theSupportFolderRefusingWhileAMessageIsSent() {
        CrashRun run(false);
        run.fact(anaEmail, u"the message \"Enviado sin disco\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Enviado sin disco"_s); }, {u"Enviado sin disco"_s});
        expectRenamedYuki(run);
        run.disk->setRefused(QString(), true);
        run.fake.script("POST", u"/v1/reply"_s, QList<FakeService::Answer>(6, FakeService::Answer(503)));
        run.desk->repository->send(u"ana-b1"_s, u"Enviado sin disco"_s);
        renameYuki(*run.desk);
        QTRY_VERIFY_WITH_TIMEOUT(run.desk->repository->typing().isEmpty(), 20000);
        QTest::qWait(50);
        run.disk->setRefused(QString(), false);
        // Once the disk takes writes again, both files become current by themselves: a quit then loses
        // nothing.
        run.expect(QTest::qWaitFor([&] { return !run.desk->repository->saveProblem(); }, 10000),
                   u"the save problem stays after the disk came back"_s);
        run.expect(run.desk->repository->flush(), u"the state and the session are not both on disk after the disk came back"_s);
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish("the support folder refusing while a message is sent");
    }

    // Every kind of sign-in, with a crash at every moment of it: the computer is left signed out, or
    // with the account's state owned by that account, and the next account gets nothing of it.
    void everyKindOfSignIn_data() {
        QTest::addColumn<QString>("before"); // what happens first: "", "sign-out", "expiry"
        QTest::addColumn<QString>("signingIn");
        QTest::newRow("on a fresh computer") << u"fresh"_s << anaEmail;
        QTest::newRow("after a sign-out, the same account") << u"sign-out"_s << anaEmail;
        QTest::newRow("after a sign-out, the other account") << u"sign-out"_s << bobEmail;
        QTest::newRow("after an expiry, the same account") << u"expiry"_s << anaEmail;
        QTest::newRow("another account over this one's state, after an expiry") << u"expiry"_s << bobEmail;
    }
    void everyKindOfSignIn() {
        QFETCH(QString, before);
        QFETCH(QString, signingIn);
        CrashRun run(CrashRun::Setup{false, before == u"fresh"_s, true});
        const QString other = signingIn == anaEmail ? bobEmail : anaEmail;
        run.nextAccountSigningIn(other);
        if (signingIn == anaEmail) {
            run.fact(anaEmail, u"Ana's contact ana-b2"_s, [](const StoredState &s) { return s.bot(u"ana-b2"_s).has_value(); });
            run.fact(anaEmail, u"Ana's message \"hola de Ana\""_s,
                     [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"hola de Ana"_s); });
        } else {
            run.fact(bobEmail, u"Bob's contact bob-c1"_s, [](const StoredState &s) { return s.bot(u"bob-c1"_s).has_value(); });
            run.fact(bobEmail, u"Bob's message \"Bonjour de Bob\""_s,
                     [](const StoredState &s) { return hasText(s, u"bob-c1"_s, u"Bonjour de Bob"_s); });
        }
        if (before == u"sign-out"_s) {
            QVERIFY(run.desk->signOut());
            run.desk->settle();
        } else if (before == u"expiry"_s) {
            run.fake.expireSessions(anaEmail);
            run.desk->refresh();
            run.expect(!run.desk->session->token(), u"the session did not expire"_s);
            run.desk->settle();
        }
        QVERIFY(run.desk->signIn(CrashRun::reviewCodeOf(signingIn)));
        run.desk->settle();
        run.expect(run.desk->session->owner() == signingIn, u"the account that signed in does not own the state"_s);
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    // A keyring that cannot be read at one start: that run is expired, the next start with the keyring
    // back is signed in, with what the state file held.
    void aKeyringUnreadableAtOneStart() {
        CrashRun run(false);
        expectRenamedYuki(run);
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->end(); // before the upload
        run.deskKeyring->unreadable = true;
        run.desk->start();
        run.expect(!run.desk->session->token(), u"a start whose keyring could not be read is signed in"_s);
        run.desk->settle();
        run.desk->end();
        run.expect(QJsonDocument::fromJson(bytesOf(run.desk->sessionPath())).object().value(u"account"_s).toObject().value(u"email"_s).toString() == anaEmail,
                   u"the session file no longer names the account after a start whose keyring could not be read"_s);
        run.deskKeyring->unreadable = false;
        run.desk->start();
        run.expect(run.desk->session->token().has_value(),
                   u"the start after the keyring came back is not signed in"_s);
        if (run.desk->session->token())
            QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("a keyring unreadable at one start");
    }

    // A keyring that cannot be read at a start holds the account for the next one; the other account
    // signs in during that run. The held account goes with the write that names the other as the
    // owner: no start after a kill or a power cut at any point is the first account's with the
    // second's state (its keyring item still there), and nothing of one reaches the other.
    void aHeldAccountThenTheOtherAccountSignsIn() {
        CrashRun run(CrashRun::Setup{false, false, true});
        run.nextAccountSigningIn(bobEmail);
        run.desk->end();
        run.deskKeyring->unreadable = true;
        run.desk->start();
        run.expect(!run.desk->session->token(), u"a start whose keyring could not be read is signed in"_s);
        run.desk->settle();
        run.deskKeyring->unreadable = false;
        QVERIFY(run.desk->signIn(u"R-bob"_s));
        run.fact(bobEmail, u"Bob's contact bob-c1"_s, [](const StoredState &s) { return s.bot(u"bob-c1"_s).has_value(); });
        run.desk->settle();
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish("a keyring unreadable at a start, then the other account signs in");
    }

    // A keyring that refuses to store at a sign-in or at a sign-out, then the other account.
    void aKeyringRefusingAWrite_data() {
        QTest::addColumn<bool>("atSignOut");
        QTest::newRow("at a sign-in") << false;
        QTest::newRow("at a sign-out, then the other account") << true;
    }
    void aKeyringRefusingAWrite() {
        QFETCH(bool, atSignOut);
        CrashRun run(CrashRun::Setup{false, false, true});
        run.nextAccountSigningIn(atSignOut ? anaEmail : bobEmail);
        QVERIFY(run.desk->signOut());
        run.desk->settle();
        if (atSignOut) {
            // Ana signs in again with the keyring working, and signs out while it refuses.
            QVERIFY(run.desk->signIn(u"R-ana"_s));
            run.desk->settle();
            run.deskKeyring->refusesWrites = true;
            QVERIFY(run.desk->signOut());
            run.desk->settle();
            run.deskKeyring->refusesWrites = false;
            QVERIFY(run.desk->signIn(u"R-bob"_s));
            run.fact(bobEmail, u"Bob's contact bob-c1"_s, [](const StoredState &s) { return s.bot(u"bob-c1"_s).has_value(); });
        } else {
            run.deskKeyring->refusesWrites = true;
            QVERIFY(run.desk->signIn(u"R-ana"_s));
            run.fact(anaEmail, u"Ana's contact ana-b2"_s, [](const StoredState &s) { return s.bot(u"ana-b2"_s).has_value(); });
        }
        run.desk->settle();
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.deskKeyring->refusesWrites = false;
        // The next start: signed in when the token was stored, expired otherwise, and never another's.
        run.desk->start();
        if (run.desk->session->token())
            run.desk->refresh();
        run.desk->settle();
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    // The keyring holds a bare token (an earlier version's item) of another account than the one the
    // session file names: nothing of one account reaches the other.
    void aBareKeyringItemBesideAnotherAccountsSession() {
        CrashRun run(CrashRun::Setup{false, false, true});
        run.desk->end();
        run.deskKeyring->put(run.fake.signIn(bobEmail));
        run.desk->start();
        run.desk->refresh();
        run.desk->upload();
        run.desk->settle();
        run.expect(!encodeStoredState(run.desk->state()).contains("bob-c1"),
                   u"after the start, this computer (owner %1) shows Bob's contact bob-c1"_s.arg(run.desk->session->owner().value_or(u"nobody"_s)));
        run.desk->end();
        run.finish("a bare keyring item beside another account's session");
    }

    // The folder of both files fails to sync after good renames, then syncs again: the files are in
    // place meanwhile, the session file is not written again at every retry, and nothing is lost.
    void aFolderWhoseSyncFailsAfterAGoodRename() {
        CrashRun run(false);
        expectRenamedYuki(run);
        run.fact(anaEmail, u"the message \"Sin sincronizar\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Sin sincronizar"_s); }, {u"Sin sincronizar"_s});
        run.syncFails(QString(), true);
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->change([](StoredState &s) { s.messages.append(message(u"ana-m9"_s, u"ana-b1"_s, u"Sin sincronizar"_s, 950)); });
        run.desk->settle();
        const int sessionWrites = run.disk->renamesOnto(u"session.json"_s);
        QTest::qWait(1500); // several retries of a failed write
        run.expect(run.disk->renamesOnto(u"session.json"_s) - sessionWrites <= 1,
                   u"the session file was replaced %1 times in 1.5 s with nothing new while the folder failed to sync"_s
                       .arg(run.disk->renamesOnto(u"session.json"_s) - sessionWrites));
        run.expect(hasText(decoded(bytesOf(run.desk->statePath())).value_or(StoredState{}), u"ana-b1"_s, u"Sin sincronizar"_s) ||
                       run.desk->repository->saveProblem().has_value(),
                   u"the message is neither in the state file in place nor told as unsaved"_s);
        run.syncFails(QString(), false);
        run.expect(QTest::qWaitFor([&] { return !run.desk->repository->saveProblem() && run.desk->settle(); }, 10000),
                   u"the save problem stays after the folder syncs again"_s);
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("a folder whose sync fails after a good rename");
    }

    // The state file's folder (on a file system that commits names in order) keeps failing to sync: a
    // rename, then more saves, each of which a power cut may leave.
    void theRecordsWhileTheFolderKeepsFailingToSync_data() {
        QTest::addColumn<int>("saves");
        QTest::newRow("a rename, then 2 more saves") << 2;
        QTest::newRow("a rename, then 9 more saves") << 9;
    }
    void theRecordsWhileTheFolderKeepsFailingToSync() {
        QFETCH(int, saves);
        CrashRun run(true);
        expectRenamedYuki(run);
        run.syncFails(u"linked"_s, true);
        renameYuki(*run.desk);
        run.desk->settle();
        for (int i = 1; i <= saves; ++i) {
            const QString text = u"Guardado %1"_s.arg(i);
            run.fact(anaEmail, u"the message \"%1\""_s.arg(text),
                     [text](const StoredState &s) { return hasText(s, u"ana-b1"_s, text); }, {text});
            run.desk->change([&](StoredState &s) {
                s.messages.append(message(u"ana-s%1"_s.arg(i), u"ana-b1"_s, text, 1000 + i));
            });
            run.desk->settle();
        }
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    // The service stored this computer's upload, but a crash came before its answer was recorded; the
    // user then changes the same contact again before the next synchronisation. The service's contact is
    // this computer's own upload, not the other side's change: the second change holds.
    void anEditAfterAnUploadWhoseAnswerWasNotRecorded_data() {
        QTest::addColumn<bool>("deletion");
        QTest::newRow("an upload's answer not recorded, then the contact renamed again") << false;
        QTest::newRow("an upload's answer not recorded, then the contact deleted") << true;
    }
    void anEditAfterAnUploadWhoseAnswerWasNotRecorded() {
        QFETCH(bool, deletion);
        CrashRun run(false);
        if (deletion) {
            run.afterTheStart(anaEmail, [](Computer &computer) { computer.repository->deleteBot(u"ana-b2"_s); },
                              {Fact{anaEmail, u"the deletion of the contact ana-b2"_s,
                                    [](const StoredState &s) { return !s.bot(u"ana-b2"_s); }, u"ana-b2"_s}});
        } else {
            run.afterTheStart(
                anaEmail,
                [](Computer &computer) {
                    BotProfile yuki = *computer.state().bot(u"ana-b2"_s);
                    yuki.displayName = u"Yuki-sama de Ana"_s;
                    computer.repository->saveBot(yuki);
                },
                {Fact{anaEmail, u"the contact ana-b2 renamed again to \"Yuki-sama de Ana\""_s,
                      [](const StoredState &s) {
                          return s.bot(u"ana-b2"_s) && s.bot(u"ana-b2"_s)->displayName == u"Yuki-sama de Ana"_s;
                      },
                      std::nullopt}},
                {u"Yuki-sama de Ana"_s});
        }
        run.markers[anaEmail].append(u"Yuki-chan de Ana"_s);
        renameYuki(*run.desk);
        run.desk->settle();
        QVERIFY(run.desk->upload()); // the crash points of its answer's record come after the service stored it
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    // The other computer writes to a contact, and uploads; this one, which has not downloaded since,
    // deletes that contact. The contact comes back with its whole conversation: no message is lost.
    void aMessageOfTheOtherComputerToAContactDeletedHere() {
        CrashRun run(false);
        const QString text = u"Escrito en el portatil"_s;
        run.fact(anaEmail, u"the other computer's message \"%1\" to ana-b3, with its contact"_s.arg(text),
                 [text](const StoredState &s) { return s.bot(u"ana-b3"_s) && hasText(s, u"ana-b3"_s, text); }, {text});
        run.laptop->change([&](StoredState &s) { s.messages.append(message(u"ana-m7"_s, u"ana-b3"_s, text, 700)); });
        QVERIFY(run.laptop->upload());
        run.copyLaptop();
        run.desk->repository->deleteBot(u"ana-b3"_s);
        run.desk->settle();
        QVERIFY(run.desk->upload()); // refused as a conflict: merged with the other computer's, and sent
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("a message of the other computer to a contact deleted here");
    }

    // The program quits while a sign-in's state comes in (the disk refusing a moment, so that what came
    // in lands only with the quit): whether or not the sign-in still ends, the state is the account's,
    // never nobody's or the former owner's.
    void aQuitWhileASignInsStateComesIn() {
        CrashRun run(CrashRun::Setup{false, true, true});
        run.nextAccountSigningIn(bobEmail);
        run.fact(anaEmail, u"Ana's contact ana-b2"_s, [](const StoredState &s) { return s.bot(u"ana-b2"_s).has_value(); });
        run.disk->setRefused(QString(), true);
        QObject quitting;
        bool quit = false;
        QObject::connect(run.desk->repository.get(), &ChatRepository::stateChanged, &quitting, [&](const StoredState &state) {
            if (!quit && state.bot(u"ana-b1"_s)) {
                quit = true;
                run.desk->repository->stop();
            }
        });
        run.desk->signIn(u"R-ana"_s);
        run.expect(quit, u"the sign-in's state never came in"_s);
        run.disk->setRefused(QString(), false);
        run.desk->end();
        run.finish("a quit while a sign-in's state comes in");
    }

    // The support folder cannot be synced while the state file, in a folder of its own, writes: the
    // session's records are in place, not on the disk. On one file system that commits in order, the
    // state file's rename never reaches the disk without the record's before it, and the state lands;
    // on another file system, it waits for the record (said as a refused save).
    void theSupportFolderFailingToSyncWhileTheStateFileWrites_data() {
        QTest::addColumn<bool>("sameFileSystem");
        QTest::newRow("the state file's folder on the same file system") << true;
        QTest::newRow("the state file's folder on a file system of its own") << false;
    }
    void theSupportFolderFailingToSyncWhileTheStateFileWrites() {
        QFETCH(bool, sameFileSystem);
        CrashRun run(CrashRun::Setup{true, false, false, sameFileSystem});
        expectRenamedYuki(run);
        run.fact(anaEmail, u"the message \"Sesion sin sincronizar\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Sesion sin sincronizar"_s); },
                 {u"Sesion sin sincronizar"_s});
        run.syncFails(QString(), true);
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->change([](StoredState &s) {
            s.messages.append(message(u"ana-m9"_s, u"ana-b1"_s, u"Sesion sin sincronizar"_s, 950));
        });
        if (sameFileSystem)
            run.expect(run.desk->settle(), u"the state file does not land while the session's folder cannot be synced"_s);
        else
            run.expect(QTest::qWaitFor([&] { return run.desk->repository->saveProblem().has_value(); }, 10000),
                       u"the state file waits for the session's record without a word"_s);
        run.syncFails(QString(), false);
        run.expect(QTest::qWaitFor([&] { return !run.desk->repository->saveProblem() && run.desk->settle(); }, 10000),
                   u"the state and the session are not both on disk after the folder syncs again"_s);
        QVERIFY(run.desk->upload());
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    // A state file an earlier version wrote, found at a start: it is set aside (moved, or through a link
    // copied) and stays on the disk, whatever moment a crash comes.
    void anEarlierVersionsStateFileAtAStart_data() {
        QTest::addColumn<bool>("linked");
        QTest::newRow("an earlier version's state file, moved aside") << false;
        QTest::newRow("an earlier version's state file through a link, copied aside") << true;
    }
    void anEarlierVersionsStateFileAtAStart() {
        QFETCH(bool, linked);
        CrashRun run(linked);
        const QByteArray earlier =
            R"({"provider":"cloud","notificationPreferences":{"nudges":true},"bots":[{"id":"old-1","name":"Estado de una version anterior"}]})";
        run.keptAside(u"the earlier version's state file"_s, earlier);
        run.desk->end();
        run.disk->putFromOutside(linked ? u"linked/state.json"_s : u"state.json"_s, earlier);
        run.desk->start();
        QVERIFY(run.desk->refresh());
        run.desk->settle();
        QVERIFY(run.desk->upload());
        run.desk->end();
        run.finish(QTest::currentDataTag());
    }

    // The state file cannot be written at the quit: the way out uploads what the service lacks, and the
    // next start (the disk back) keeps it.
    void theUploadAtQuitWhileTheDiskRefuses() {
        CrashRun run(false);
        expectRenamedYuki(run);
        run.fact(anaEmail, u"the message \"Antes de salir\""_s,
                 [](const StoredState &s) { return hasText(s, u"ana-b1"_s, u"Antes de salir"_s); }, {u"Antes de salir"_s});
        renameYuki(*run.desk);
        run.desk->settle();
        run.disk->setRefused(QString(), true);
        run.desk->change([](StoredState &s) { s.messages.append(message(u"ana-m9"_s, u"ana-b1"_s, u"Antes de salir"_s, 950)); });
        QTest::qWait(50);
        run.desk->endAfterTheUploadAtQuit();
        run.expect(run.fake.holdings().states.value(anaEmail).first.contains("Antes de salir"),
                   u"the upload at the quit did not send the message the disk refused"_s);
        run.disk->setRefused(QString(), false);
        run.desk->start();
        QVERIFY(run.desk->refresh());
        run.desk->settle();
        QVERIFY(run.laptop->refresh());
        run.copyLaptop();
        run.desk->end();
        run.finish("the upload at the quit while the disk refuses");
    }
};

QTEST_GUILESS_MAIN(TestCrashStates)
#include "tst_crashstates.moc"
