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
//     the session file left beside it is signed in to its account) is kept on this computer and reaches
//     the service and the other computer;
//   - nothing the service held at that moment is lost, and a deletion it held never comes back;
//   - nothing of one account reaches another account's screen, state file or uploads;
//   - no file of a write that never ended is left beside the state and session files after the start.
// The scenarios keep the other computer from uploading between an edit and the first computer's own
// upload: a state not uploaded yet gives way to what another computer uploaded before it.
#include "CrashDisk.h"
#include "ModelJson.h"
#include "StatePayload.h"
#include "SyncComputer.h"

#include <QDirIterator>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

namespace {

const QString bobEmail = u"bob@example.com"_s;

// The credential store of the computer whose disk crashes: its item goes with every crash state.
class JournaledKeyring final : public CredentialStore {
public:
    explicit JournaledKeyring(CrashDisk &disk) : m_disk(disk) {}
    std::optional<QString> read() override {
        std::lock_guard lock(m_mutex);
        return m_secret;
    }
    bool lastReadFailed() const override { return false; }
    bool write(const QString &secret) override {
        {
            std::lock_guard lock(m_mutex);
            m_secret = secret;
        }
        m_disk.keyringChanged(secret);
        return true;
    }
    bool remove() override {
        {
            std::lock_guard lock(m_mutex);
            m_secret.reset();
        }
        m_disk.keyringChanged(std::nullopt);
        return true;
    }

private:
    CrashDisk &m_disk;
    std::mutex m_mutex;
    std::optional<QString> m_secret;
};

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
            [&calls](const QString &path, const QByteArray &bytes) { return StateStore::writeFile(path, bytes, calls); },
            [&calls](const QString &folder) { return DurableFile::syncFolder(QFile::encodeName(folder), calls); });
        session = std::make_unique<SessionStore>(sessionPath(), m_keyring, nullptr, calls, m_timings);
        api = std::make_unique<VerblyAPI>(m_fake.url(), m_timings);
        repository = std::make_unique<ChatRepository>(*store, *session, *api, m_timings);
    }
    // The program's way out: the work under way ends, what is not on disk yet is written, and when that
    // fails the program leaves the marks as it does then.
    void end() {
        repository->stop();
        if (!repository->flush())
            repository->endWithStateUnwritten();
        repository.reset();
        api.reset();
        session.reset();
        store.reset();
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
        return repository->flush();
    }

    std::unique_ptr<StateStore> store;
    std::unique_ptr<SessionStore> session;
    std::unique_ptr<VerblyAPI> api;
    std::unique_ptr<ChatRepository> repository;

private:
    FakeService &m_fake;
    QString m_folder;
    std::shared_ptr<CredentialStore> m_keyring;
    bool m_crashing;
    Timings m_timings = quietTimings();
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
    explicit CrashRun(bool linked) : m_linked(linked) {
        fake.addReviewCode(u"R-ana"_s, anaEmail, u"Ana"_s);
        fake.addReviewCode(u"R-bob"_s, bobEmail, u"Bob"_s);
        markers.insert(anaEmail, {u"ana-b1"_s, u"ana-b2"_s, u"ana-b3"_s, u"ana-m1"_s, u"ana-m2"_s, u"ana-m3"_s,
                                  u"Lucia de Ana"_s, u"Yuki de Ana"_s, u"Doomed de Ana"_s, u"hola de Ana"_s,
                                  u"konnichiwa de Ana"_s, u"bonjour de Ana"_s, u"Ana Firstaccount"_s});
        markers.insert(bobEmail, {u"bob-c1"_s, u"Camille de Bob"_s, u"Bonjour de Bob"_s, u"Bob Secondaccount"_s});

        disk = std::make_unique<CrashDisk>(m_deskFolder.path());
        deskKeyring = std::make_shared<JournaledKeyring>(*disk);
        desk = std::make_unique<Computer>(fake, m_deskFolder.path(), deskKeyring, true);
        laptop = std::make_unique<Computer>(fake, m_laptopFolder.path(), laptopKeyring, false);
        writeStateFile(desk->statePath(), anasState());
        desk->start();
        laptop->start();
        if (!desk->signIn(u"R-ana"_s) || !desk->upload() || !laptop->signIn(u"R-ana"_s))
            qFatal("The scenario's sign-ins failed");
        desk->end();
        if (m_linked) {
            // The state file is kept in a folder of its own, through a link (a synced folder).
            QDir folder(m_deskFolder.path());
            folder.mkdir(u"linked"_s);
            if (!QFile::rename(desk->statePath(), folder.filePath(u"linked/state.json"_s)) ||
                !QFile::link(u"linked/state.json"_s, desk->statePath()))
                qFatal("Cannot link the state file");
        }
        desk->start();
        desk->settle();
        copyLaptop();
        fake.keepHistory();
        disk->arm([this] { return fake.version(); });
        fake.server().clearRequests();
    }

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
        const QList<CrashDisk::CrashState> states = disk->states();
        int tried = 0;
        for (const CrashDisk::CrashState &state : states) {
            ++tried;
            for (const QString &problem : recover(state))
                problems.append(state.describe() + u": "_s + problem);
        }
        qInfo("%s: %d crash points, %lld distinct crash states tried", name, disk->crashPoints(),
              qlonglong(states.size()));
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
        const LaptopCopy &laptopCopy = m_laptopCopies.at(crash.otherComputerCopy);
        putFiles(laptopFolder.path(), laptopCopy.files);
        const FakeService::Holdings then = fake.holdingsAt(crash.serviceVersion);
        FakeService service;
        service.restore(then);

        // The state file the crash left, and the account of the session file beside it.
        QString stateName = u"state.json"_s;
        if (crash.links.contains(stateName))
            stateName = crash.links.value(stateName);
        const std::optional<StoredState> fileThen = decoded(crash.files.contains(stateName)
                                                                ? std::optional<QByteArray>(crash.files.value(stateName))
                                                                : std::nullopt);

        auto deskKeys = std::make_shared<MemoryCredentialStore>();
        deskKeys->secret = crash.keyring;
        Computer desk(service, deskFolder.path(), deskKeys, false);
        desk.start();
        const std::optional<QString> accountThen = desk.account();
        // Nothing of a write that never ended is left once the program has started (and written what
        // its start writes).
        desk.repository->flush();
        for (const QString &name : filesUnder(deskFolder.path()).keys()) {
            if (name != u"session.json"_s && name != stateName)
                problems.append(u"\"%1\" is left beside the files after the start"_s.arg(name));
        }
        if (desk.session->token()) {
            desk.refresh();
            desk.upload();
        }
        desk.settle();

        auto laptopKeys = std::make_shared<MemoryCredentialStore>();
        laptopKeys->secret = laptopCopy.keyring;
        Computer laptop(service, laptopFolder.path(), laptopKeys, false);
        laptop.start();
        if (laptop.session->token())
            laptop.refresh();

        const FakeService::Holdings now = service.holdings();
        const std::optional<QString> owner = desk.session->owner();
        const std::optional<StoredState> fileNow = desk.stateFile();
        QHash<QString, QSet<QString>> deleted; // by account: the contacts whose deletion must hold
        for (const Fact &fact : facts) {
            const auto proves = [&](const std::optional<StoredState> &state) {
                return state && (!fact.deletedContact || state->profile.setupCompleted) && fact.holds(*state);
            };
            const bool onDisk = accountThen == fact.account && proves(fileThen);
            const bool onService = proves(serviceState(then, fact.account));
            if (!onDisk && !onService)
                continue;
            if (fact.deletedContact)
                deleted[fact.account].insert(*fact.deletedContact);
            const QString what =
                fact.what + (onDisk ? u", which the state file held,"_s : u", which the service held,"_s);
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
        const QByteArray screen = encodeStoredState(desk.state());
        const QByteArray file = fileNow ? encodeStoredState(*fileNow) : QByteArray();
        for (auto it = markers.cbegin(); it != markers.cend(); ++it) {
            for (const QString &marker : it.value()) {
                const QByteArray bytes = marker.toUtf8();
                if (owner != it.key() && screen.contains(bytes))
                    problems.append(u"this computer (owner %1) shows %2's \"%3\""_s.arg(owner.value_or(u"nobody"_s), it.key(), marker));
                if (owner != it.key() && file.contains(bytes))
                    problems.append(u"this computer's state file (owner %1) holds %2's \"%3\""_s.arg(owner.value_or(u"nobody"_s), it.key(), marker));
                for (auto held = now.states.cbegin(); held != now.states.cend(); ++held) {
                    if (held.key() != it.key() && held->first.contains(bytes))
                        problems.append(u"%1's account on the service holds %2's \"%3\""_s.arg(held.key(), it.key(), marker));
                }
            }
        }
        problems.append(uploadLeaks(service, u"after the start"_s));
        laptop.end();
        desk.end();
        return problems;
    }

    bool m_linked = false;
    QList<LaptopCopy> m_laptopCopies;
    QStringList m_runProblems;
};

bool renamedYuki(const StoredState &s) {
    return s.bot(u"ana-b2"_s) && s.bot(u"ana-b2"_s)->displayName == u"Yuki-chan de Ana"_s;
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
        run.fact(anaEmail, u"the contact ana-b2 renamed to \"Yuki-chan de Ana\""_s, renamedYuki, {u"Yuki-chan de Ana"_s});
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
        run.fact(anaEmail, u"the contact ana-b2 renamed to \"Yuki-chan de Ana\""_s, renamedYuki, {u"Yuki-chan de Ana"_s});
        renameYuki(*run.desk);
        run.desk->settle();
        run.desk->end(); // before the upload
        const QString linked = run.deskFolder() + u"/linked"_s;
        QVERIFY(QFile::rename(linked, linked + u"-away"_s));
        run.desk->start();
        run.desk->refresh();
        run.desk->repository->setTheme(ThemeChoice::dark);
        QTest::qWait(50);
        QVERIFY(QFile::rename(linked + u"-away"_s, linked));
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
        run.fact(anaEmail, u"the contact ana-b2 renamed to \"Yuki-chan de Ana\""_s, renamedYuki, {u"Yuki-chan de Ana"_s});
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
        run.fact(anaEmail, u"the contact ana-b2 renamed to \"Yuki-chan de Ana\""_s, renamedYuki, {u"Yuki-chan de Ana"_s});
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
        run.fact(anaEmail, u"the contact ana-b2 renamed to \"Yuki-chan de Ana\""_s, renamedYuki, {u"Yuki-chan de Ana"_s});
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
};

QTEST_GUILESS_MAIN(TestCrashStates)
#include "tst_crashstates.moc"
