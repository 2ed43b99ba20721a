// Stopping the repository as the program quits, with work still waiting for the service.
//
// At the program's way out the event loop does not turn again, so whatever stop() leaves
// suspended (on a request, a timer, a turn of the account chain) stays suspended for good and its
// coroutine frames leak. The checks here are made right after stop(), before the event loop runs
// again: the work must already have ended by then. The sanitizer build's leak check at the end of
// this binary covers what the checks cannot see.
#include "FreeTranslator.h"
#include "Fixtures.h"
#include "LoggedMessages.h"
#include "RepositoryHarness.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Answer = FakeService::Answer;

struct ChatRepositoryTesting {
    static const QSet<QString> &glossing(const ChatRepository &repository) { return repository.m_glossing; }
};

namespace {

const QString replyPath = u"/v1/reply"_s;
const QString accountPath = u"/v1/account"_s;
const QString statePath = u"/v1/state"_s;

StoredState twoContacts() {
    return Fixtures::onboarded({Fixtures::contact(u"b1"_s), Fixtures::contact(u"b2"_s, u"Marta"_s)});
}

// What the repository logged about failures since the mark.
QStringList failuresLoggedSince(qsizetype mark) {
    QStringList failures;
    const QStringList &all = LoggedMessages::all();
    for (qsizetype i = mark; i < all.size(); ++i) {
        if (all.at(i).contains(u"failed"_s) || all.at(i).contains(u"couldn't be read"_s))
            failures.append(all.at(i));
    }
    return failures;
}

bool waitForRequests(const TestHttpServer &server, const QByteArray &method, const QString &path,
                     qsizetype count) {
    return QTest::qWaitFor([&] { return server.requests(method, path).size() >= count; }, 5000);
}

QStringList texts(const QList<ChatMessage> &messages, MessageRole role) {
    QStringList out;
    for (const ChatMessage &message : messages) {
        if (message.role == role)
            out.append(message.text);
    }
    return out;
}

} // namespace

class RepositoryStopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LoggedMessages::start(); }

    // A reply on its way when the program quits is given up: the user's messages stay, saved and
    // unanswered; nothing is shown, logged or stored as a failure; the session stays; and the
    // turn has ended when stop() returns.
    void aReplyOnItsWayIsGivenUp_data() {
        QTest::addColumn<QString>("pending");
        QTest::newRow("reply request on its way") << u"request"_s;
        QTest::newRow("chat client's wait before its next request") << u"client retry"_s;
        QTest::newRow("turn's wait before its next try") << u"turn retry"_s;
        QTest::newRow("second contact waiting for its request slot") << u"pacing"_s;
    }
    void aReplyOnItsWayIsGivenUp() {
        QFETCH(QString, pending);
        RepositoryHarness h(twoContacts(), true, 0.25);
        // The wait the turn is meant to be caught in lasts an hour: the stop comes inside it
        // however slowly the machine runs, never after it.
        const Timings usual = h.timings;
        Timings timings = usual;
        if (pending == u"client retry")
            timings.replyRetryDelays = {1h, 1h};
        else if (pending == u"turn retry")
            timings.turnRetryDelays = {1h, 1h, 1h};
        else if (pending == u"pacing")
            timings.replyPacing = 1h;
        h.restartWith(timings);
        ChatRepository &repository = *h.repository;
        QSignalSpy errors(&repository, &ChatRepository::errorRaised);
        QSignalSpy typing(&repository, &ChatRepository::typingChanged);

        qsizetype requestsBefore = 1;
        if (pending == u"request" || pending == u"pacing") {
            h.service.script("POST", replyPath, {Answer::hang(), Answer::hang()});
        } else if (pending == u"client retry") {
            h.service.script("POST", replyPath, {Answer(503, "down")});
        } else {
            h.service.server().setRoute("POST", replyPath, Answer(503, "down"));
            requestsBefore = 3; // the chat client's three requests of the first try
        }
        const qsizetype logStart = LoggedMessages::all().size();
        repository.send(u"b1"_s, u"Hola"_s);
        if (pending == u"pacing")
            repository.send(u"b2"_s, u"Buenas"_s);
        QVERIFY(waitForRequests(h.service.server(), "POST", replyPath, requestsBefore));
        if (pending == u"client retry")
            QTest::qWait(100); // the 503 is in
        if (pending == u"turn retry") // the third 503 is in: the turn's try has failed
            QTRY_VERIFY(!LoggedMessages::all().mid(logStart).filter(u"Reply failed: "_s).isEmpty());
        // Written while the contact types: no turn of its own, and no follow-up at the stop.
        repository.send(u"b1"_s, u"Me voy"_s);
        QVERIFY(!repository.typing().isEmpty());
        const qsizetype requestsAtStop = h.service.requests("POST", replyPath).size();
        QCOMPARE(errors.size(), 0);
        const qsizetype logMark = LoggedMessages::all().size(); // the failed try before the stop is logged

        repository.stop();

        // Ended before the event loop turns again.
        QVERIFY2(repository.typing().isEmpty(), "a turn is still waiting after stop()");
        QVERIFY(!typing.isEmpty());
        QVERIFY(typing.constLast().at(0).value<QSet<QString>>().isEmpty());
        QCOMPARE(errors.size(), 0);
        QCOMPARE(failuresLoggedSince(logMark), QStringList());
        QVERIFY(repository.account());
        QVERIFY(h.session->token());
        QCOMPARE(texts(repository.state().messagesFor(u"b1"_s), MessageRole::user),
                 (QStringList{u"Hola"_s, u"Me voy"_s}));
        QVERIFY(texts(repository.state().messages, MessageRole::assistant).isEmpty());

        // The last write holds the user's messages, unanswered.
        repository.flush();
        const StoredState saved = StateStore(h.statePath()).load();
        QCOMPARE(texts(saved.messagesFor(u"b1"_s), MessageRole::user), (QStringList{u"Hola"_s, u"Me voy"_s}));
        QVERIFY(texts(saved.messages, MessageRole::assistant).isEmpty());
        if (pending == u"pacing")
            QCOMPARE(texts(saved.messagesFor(u"b2"_s), MessageRole::user), QStringList{u"Buenas"_s});

        // Nothing is sent, shown or logged later either.
        QTest::qWait(int(usual.replyPacing.count() + usual.replyRetryDelays.constLast().count()));
        QCOMPARE(h.service.requests("POST", replyPath).size(), requestsAtStop);
        QCOMPARE(errors.size(), 0);
        QCOMPARE(failuresLoggedSince(logMark), QStringList());
        QVERIFY(repository.typing().isEmpty());
    }

    // Account work on its way ends as well, quietly: no failure is logged and the session does
    // not expire. Work that needs no service still completes: a sign-out forgets the account.
    void accountWorkOnItsWayEnds_data() {
        QTest::addColumn<QString>("pending");
        QTest::newRow("account check") << u"account"_s;
        QTest::newRow("download") << u"download"_s;
        QTest::newRow("upload") << u"upload"_s;
        QTest::newRow("refresh waiting behind an upload") << u"queued"_s;
        QTest::newRow("sign-out with its upload on its way") << u"sign-out"_s;
    }
    void accountWorkOnItsWayEnds() {
        QFETCH(QString, pending);
        RepositoryHarness h(twoContacts(), true, 0.25);
        ChatRepository &repository = *h.repository;
        TestHttpServer &server = h.service.server();

        QList<std::shared_ptr<TaskOutcome<void>>> work;
        if (pending == u"account") {
            server.script("GET", accountPath, {Answer::hang()});
            work.append(startTask(repository.refresh()));
            QVERIFY(waitForRequests(server, "GET", accountPath, 1));
        } else if (pending == u"download") {
            server.setRoute("GET", statePath, Answer::hang());
            work.append(startTask(repository.refresh()));
            QVERIFY(waitForRequests(server, "GET", statePath, 1));
        } else {
            // The service holds no state yet, so the local one is uploaded.
            server.setRoute("PUT", statePath, Answer::hang());
            work.append(startTask(pending == u"sign-out" ? repository.signOut() : repository.refresh()));
            if (pending == u"queued")
                work.append(startTask(repository.refresh()));
            QVERIFY(waitForRequests(server, "PUT", statePath, 1));
        }
        QVERIFY(repository.isAccountBusy() || pending == u"account");
        const qsizetype logMark = LoggedMessages::all().size();

        repository.stop();

        for (const auto &outcome : std::as_const(work)) {
            QVERIFY2(outcome->finished, "account work is still waiting after stop()");
            QVERIFY(outcome->succeeded()); // none of these reports a failure to its caller
        }
        QVERIFY(!repository.isAccountBusy());
        QCOMPARE(failuresLoggedSince(logMark), QStringList());
        if (pending == u"sign-out") {
            QVERIFY(!repository.account());
            QVERIFY(!h.session->token());
            QVERIFY(repository.state().bots.isEmpty());
        } else {
            QVERIFY(repository.account());
            QVERIFY(h.session->token());
            QCOMPARE(repository.state().bots.size(), 2);
        }
        repository.flush();
        QCOMPARE(StateStore(h.statePath()).load(), repository.state());
    }

    // The web translator's requests end too: word glosses are left for the next time the message
    // is shown, and a selection's translation fails to its caller.
    void translationsOnTheirWayEnd() {
        StoredState state = twoContacts();
        state.messages = {Fixtures::message(u"m1"_s, u"b1"_s, u"Gato y perro"_s, 1000, MessageRole::assistant)};
        RepositoryHarness h(state);
        ChatRepository &repository = *h.repository;
        h.translator.setRoute("POST", RepositoryHarness::batchPath, Answer::hang());
        h.translator.setRoute("GET", RepositoryHarness::lookupPath, Answer::hang());

        repository.prefetchWords(u"m1"_s);
        const auto translation = startTask(repository.translate(u"Spanish"_s, u"gato"_s));
        QVERIFY(waitForRequests(h.translator, "POST", RepositoryHarness::batchPath, 1));
        QVERIFY(waitForRequests(h.translator, "GET", RepositoryHarness::lookupPath, 1));

        repository.stop();

        QVERIFY2(ChatRepositoryTesting::glossing(repository).isEmpty(), "the glosses are still awaited");
        QVERIFY(translation->finished);
        QVERIFY(translation->error);
        QVERIFY(repository.state().messages.at(0).words.isEmpty());
        QVERIFY(repository.state().translationCache.isEmpty());
    }

    // After the stop nothing reaches the service any more, and a second stop changes nothing.
    void nothingIsSentAfterTheStop() {
        RepositoryHarness h(twoContacts(), true, 0.25);
        ChatRepository &repository = *h.repository;
        QSignalSpy errors(&repository, &ChatRepository::errorRaised);
        repository.stop();
        repository.stop();
        QVERIFY(repository.isStopped());

        repository.send(u"b1"_s, u"Hola"_s);
        const auto refresh = startTask(repository.refresh());
        QVERIFY(refresh->finished);
        QVERIFY(repository.typing().isEmpty());
        // Past the quiet time of the upload that construction started.
        QTest::qWait(int(h.timings.uploadDebounce.count()) + 200);
        QVERIFY(h.service.requests().isEmpty());
        QCOMPARE(errors.size(), 0);
        // The message is kept all the same.
        QCOMPARE(texts(repository.state().messages, MessageRole::user), QStringList{u"Hola"_s});
    }
};

QTEST_GUILESS_MAIN(RepositoryStopTest)
#include "tst_repositorystop.moc"
