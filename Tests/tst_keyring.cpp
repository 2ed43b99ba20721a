// The keyring as the program meets it at a login: asked on a thread of its own, so that a prompt, a
// keyring that hangs or one that goes away never holds up the program; answered within a time limit;
// a locked keyring never taken for an empty one; and, through the real repository, stores and
// service, nothing sent for the account before the keyring has answered, an account kept (and back in
// the same run once the keyring is unlocked) when it cannot be read, and let go when another account
// signs in.
#include "Keyring.h"
#include "ModelJson.h"
#include "StatePayload.h"
#include "Sync.h"
#include "SyncComputer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>

#include <thread>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

namespace {

QJsonObject jsonObject(const QByteArray &bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// The e-mail of the account the session file on disk names; empty when none.
QString accountOnDisk(const QString &sessionPath) {
    return jsonObject(fileBytes(sessionPath)).value(u"account"_s)[u"email"_s].toString();
}

// A store that plays the desktop's keyring: asked on a thread of its own, answering later.
std::shared_ptr<MemoryCredentialStore> keyringOnItsOwnThread() {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->onItsOwnThread = true;
    return store;
}

// Timings whose keyring waits as long as a test needs (an hour) unless told otherwise.
Timings patientTimings() {
    Timings timings = quietTimings();
    timings.keyringAnswerLimit = 1h;
    timings.keyringQuitGrace = 1h;
    return timings;
}

StoredState anasAccount() {
    return onboarded({contact(u"ana-c1"_s)}, {message(u"ana-m1"_s, u"ana-c1"_s, u"ana-hola"_s, 100)});
}

StoredState bosAccount() {
    return onboarded({contact(u"bo-c1"_s, u"Léa"_s, u"French"_s)}, {message(u"bo-m1"_s, u"bo-c1"_s, u"bo-salut"_s, 300)});
}

} // namespace

class TestKeyring : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;

    // Ana signed in on a desk whose keyring answers on its own thread; its keyring then holds her item.
    std::unique_ptr<SyncComputer> signedInDesk(Timings timings = patientTimings()) {
        auto desk = std::make_unique<SyncComputer>(*fake, StoredState{}, std::move(timings));
        desk->credentials->onItsOwnThread = true;
        desk->restart();
        if (!desk->signIn(u"R-ana"_s).succeeded())
            return nullptr;
        desk->repository->flush();
        return desk;
    }

private slots:
    void init() { fake = serviceOfAnaAndBo(anasAccount(), bosAccount()); }
    void cleanup() { fake.reset(); }

    // --- the keyring's own thread ----------------------------------------------------------------

    // Calls go to the store on a thread of their own, one after another in the order asked, and
    // are answered on the GUI thread, which runs on meanwhile.
    void callsAreMadeOffTheGuiThreadInOrder() {
        auto store = keyringOnItsOwnThread();
        store->secret = u"first"_s;
        store->hold();
        Keyring keyring(store, 1h, 1h);
        // A check that fails returns at once: the store lets go before the keyring's end waits for it.
        const auto letGo = qScopeGuard([&] { store->release(); });
        QStringList answers;
        keyring.read(true, [&](const Keyring::Found &found) { answers.append(u"read "_s + found.secret); });
        keyring.write(u"second"_s, [&](const Keyring::Done &done) { answers.append(done.ok ? u"written"_s : u"refused"_s); });
        keyring.read(false, [&](const Keyring::Found &found) { answers.append(u"read "_s + found.secret); });
        QVERIFY(answers.isEmpty());
        QVERIFY(keyring.isBusy());
        // The first call waits in the store (its prompt is up) while this thread turns.
        QTRY_COMPARE(store->waiting(), 1);
        QTest::qWait(50);
        QVERIFY(answers.isEmpty());
        store->release();
        QTRY_COMPARE(answers, (QStringList{u"read first"_s, u"written"_s, u"read second"_s}));
        QVERIFY(!keyring.isBusy());
        QCOMPARE(store->readsThatMayAsk, 1);
    }

    // A call that the keyring does not answer within the limit is answered as failed (a read as
    // unreadable) and abandoned: the store's call ends, and the calls after it run.
    void aCallLeftUnansweredIsAbandonedAtTheLimit() {
        auto store = keyringOnItsOwnThread();
        store->secret = u"kept"_s;
        store->hold();
        Keyring keyring(store, 200ms, 1h);
        const auto letGo = qScopeGuard([&] { store->release(); });
        std::optional<Keyring::Found> first;
        std::optional<Keyring::Done> write;
        keyring.read(true, [&](const Keyring::Found &found) { first = found; });
        QTRY_COMPARE(store->waiting(), 1);
        QTRY_VERIFY(first);
        QCOMPARE(first->kind, Keyring::Found::Kind::unreadable);
        QVERIFY2(first->problem.contains(u"did not answer"_s), qPrintable(first->problem));
        // Abandoned in the store too: its wait has ended, and the next call gets its turn.
        QTRY_COMPARE(store->waiting(), 0);
        keyring.write(u"new"_s, [&](const Keyring::Done &done) { write = done; });
        QTRY_COMPARE(store->writes, 1);
        store->release();
        QTRY_VERIFY(write);
        QVERIFY(write->ok);
        QCOMPARE(store->secret, u"new"_s);
    }

    // The keyring's end never waits for a read (a prompt nobody answers), but gives a token being
    // stored its moment, so that a quit right after a sign-in keeps it.
    void theEndWaitsForAStoredTokenButNotForARead() {
        auto store = keyringOnItsOwnThread();
        store->hold();
        {
            Keyring keyring(store, 1h, 1h);
            keyring.read(true, [](const Keyring::Found &) { QFAIL("answered after the keyring's end"); });
            QTRY_COMPARE(store->waiting(), 1);
        } // returns at once: the read is abandoned
        QTRY_COMPARE(store->waiting(), 0);

        store->secret.reset();
        std::jthread releaser;
        {
            Keyring keyring(store, 1h, 1h);
            keyring.write(u"token"_s, [](const Keyring::Done &) { QFAIL("answered after the keyring's end"); });
            QTRY_COMPARE(store->waiting(), 1);
            // Let go while the end waits for it.
            releaser = std::jthread([store] {
                std::this_thread::sleep_for(100ms);
                store->release();
            });
        }
        QCOMPARE(store->secret, u"token"_s);

        // But only for its moment: a store that never lets go is left behind, the token unstored.
        store->secret.reset();
        store->hold();
        {
            Keyring keyring(store, 1h, 200ms);
            keyring.write(u"token"_s, [](const Keyring::Done &) { QFAIL("answered after the keyring's end"); });
            QTRY_COMPARE(store->waiting(), 1);
        }
        QTRY_COMPARE(store->waiting(), 0);
        QVERIFY(!store->secret);
    }

    // --- the start ----------------------------------------------------------------------------------

    // While the keyring has not answered (its unlock prompt is up), the account is shown and the
    // program runs, but nothing goes to the service: not the start's check, not a message's reply,
    // not an upload. Once it answers, the reply and the synchronisation go.
    void nothingIsSentBeforeTheKeyringAnswers() {
        auto desk = signedInDesk();
        QVERIFY(desk);
        desk->credentials->hold();
        desk->restart();
        QCOMPARE(desk->repository->account()->email, anaEmail);
        QVERIFY(desk->session->isAskingKeyring());
        QVERIFY(!desk->session->token());

        fake->server().clearRequests();
        auto refreshing = desk->repository->refresh();
        desk->repository->send(u"ana-c1"_s, u"¿Estás ahí?"_s);
        auto uploading = ChatRepositoryTesting::sync(*desk->repository, false);
        QTRY_COMPARE(desk->credentials->waiting(), 1);
        QTest::qWait(300);
        const QList<FakeService::Request> early = fake->requests();
        QVERIFY2(early.isEmpty(), qPrintable(u"sent before the keyring answered: "_s + early.value(0).path));
        QVERIFY(desk->repository->account());

        desk->credentials->release();
        QTRY_VERIFY(!desk->session->isAskingKeyring());
        QVERIFY(desk->session->token());
        QVERIFY(awaitTask(std::move(refreshing)).succeeded());
        QVERIFY(awaitTask(std::move(uploading)).succeeded());
        QTRY_COMPARE(desk->state().messages.constLast().role, MessageRole::assistant);
        QVERIFY(desk->upload().succeeded());
        QVERIFY(fake->stateBytes(anaEmail)->contains("¿Estás ahí?"));
    }

    // A keyring that is there but locked (still locked at login, its prompt dismissed) is never taken
    // for an empty one: that run is expired, the session file keeps the account, the item stays, and
    // the account comes back without a new sign-in: in the same run once the keyring is unlocked (the
    // next activation asks it again, without a prompt), and at the next start at the latest.
    void aLockedKeyringKeepsTheAccount_data() {
        QTest::addColumn<bool>("unlockedInTheRun");
        QTest::newRow("unlocked while the program runs") << true;
        QTest::newRow("unlocked by the next start") << false;
    }
    void aLockedKeyringKeepsTheAccount() {
        QFETCH(bool, unlockedInTheRun);
        auto desk = signedInDesk();
        QVERIFY(desk);
        const std::optional<QString> item = desk->credentials->secret;
        QVERIFY(item);
        const int removals = desk->credentials->removals;

        desk->credentials->locked = true; // the prompt is dismissed
        desk->restart();
        QTRY_VERIFY(!desk->session->isAskingKeyring());
        QVERIFY(!desk->repository->account());
        QVERIFY(desk->repository->heldSession());
        QCOMPARE(desk->repository->heldSession()->email, anaEmail);
        QVERIFY(desk->repository->heldSession()->keyringLocked);
        QCOMPARE(desk->credentials->readsThatMayAsk, 1); // this start's, which may prompt
        // The run writes its files, and the account stays in them; the item stays in the keyring.
        desk->change([](StoredState &s) { s.notificationsEnabled = !s.notificationsEnabled; });
        QVERIFY(desk->repository->flush());
        QCOMPARE(accountOnDisk(desk->sessionPath()), anaEmail);
        QCOMPARE(desk->credentials->secret, item);
        QCOMPARE(desk->credentials->removals, removals);
        // Still locked: an activation asks again, without a prompt, and nothing goes to the service.
        fake->server().clearRequests();
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(!desk->repository->account());
        QCOMPARE(desk->credentials->reads, 2);
        QCOMPARE(desk->credentials->readsThatMayAsk, 1);
        QVERIFY(fake->requests().isEmpty());

        desk->credentials->locked = false;
        if (unlockedInTheRun) {
            QSignalSpy changed(desk->repository.get(), &ChatRepository::accountChanged);
            QVERIFY(desk->refresh().succeeded());
            QVERIFY(!changed.isEmpty());
        } else {
            desk->restart();
            QTRY_VERIFY(!desk->session->isAskingKeyring());
            QVERIFY(desk->refresh().succeeded());
        }
        QCOMPARE(desk->repository->account()->email, anaEmail);
        QVERIFY(!desk->repository->heldSession());
        QVERIFY(desk->upload().succeeded());
        QVERIFY(fake->stateBytes(anaEmail)->contains("ana-hola"));
        QCOMPARE(desk->credentials->secret, item);
    }

    // An account that the session file names beside another owner (a sign-in of that owner ended
    // before it was through) is never signed in at a start, whatever the keyring holds for it.
    void anAccountThatIsNotTheOwnersIsNeverSignedInAtAStart() {
        auto desk = signedInDesk();
        QVERIFY(desk);
        const QString path = desk->sessionPath();
        desk->restart([&] {
            QJsonObject session = jsonObject(fileBytes(path));
            session.insert(u"owner"_s, boEmail);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(session).toJson(QJsonDocument::Compact));
        });
        QVERIFY(!desk->repository->account());
        QVERIFY(!desk->session->isAskingKeyring());
        QCOMPARE(desk->credentials->reads, 0);
    }

    // The keyring cannot be read at a start, so Ana is held for the next one; Bo signs in in that
    // run, and the program ends right after Bo's state landed, before his sign-in was through. The
    // start after (the keyring back, Ana's item still in it) is not Ana's with Bo's state, and nothing
    // of Bo's reaches Ana's account.
    void anotherAccountsSignInLetsTheHeldAccountGo() {
        auto desk = signedInDesk();
        QVERIFY(desk);
        const QString anasItem = *desk->credentials->secret;
        desk->credentials->locked = true;
        desk->restart();
        QTRY_VERIFY(!desk->session->isAskingKeyring());
        QVERIFY(desk->repository->heldSession());

        std::mutex mutex;
        std::optional<QByteArray> firstState;
        std::optional<QByteArray> sessionThen;
        const QString sessionPath = desk->sessionPath();
        desk->disk->beforeWrite = [&](const QByteArray &bytes) {
            std::lock_guard lock(mutex);
            if (!firstState && bytes.contains("bo-")) {
                firstState = bytes;
                sessionThen = fileBytes(sessionPath);
            }
        };
        desk->credentials->locked = false;
        desk->credentials->refusesWrites = true; // Bo's token never reaches it: Ana's item stays
        QVERIFY(desk->signIn(u"R-bo"_s).succeeded());
        QVERIFY(desk->repository->flush());
        desk->disk->beforeWrite = {};
        QVERIFY(firstState);

        desk->credentials->refusesWrites = false;
        QCOMPARE(*desk->credentials->secret, anasItem);
        desk->killAt(firstState, sessionThen);
        QTRY_VERIFY(!desk->session->isAskingKeyring());
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded());
        QVERIFY2(!fake->stateBytes(anaEmail)->contains("bo-"), "Bo's state reached Ana's account");
        QVERIFY(fake->stateBytes(anaEmail)->contains("ana-hola"));
        QVERIFY2(!desk->repository->account() || desk->repository->account()->email == boEmail,
                 "the start after Bo's sign-in is Ana's");
        // The session file let Ana go in the write that named Bo the owner.
        QVERIFY2(jsonObject(*sessionThen).value(u"account"_s)[u"email"_s].toString() != anaEmail,
                 sessionThen->constData());
    }
};

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
