// Whose state the files on disk hold, at every sign-in and start: the session file names the owner of a
// state file before that file takes its name, so that a program ended at any moment never leaves an
// account's state looking like nobody's; a keyring that cannot be read at one start, or refuses a write,
// costs that run its sign-in and nothing more; a keyring item of an earlier version, which does not say
// whose token it holds, is used only once the service has named the signed-in account for it.
#include "ModelJson.h"
#include "StatePayload.h"
#include "Sync.h"
#include "SyncComputer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <mutex>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

namespace {

QJsonObject jsonObject(const QByteArray &bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

// Ana's account on the service: two contacts and a conversation, every id and text marked as hers.
StoredState anasAccount() {
    return onboarded({contact(u"ana-c1"_s), contact(u"ana-c2"_s, u"Kenji"_s, u"Japanese"_s)},
                     {message(u"ana-m1"_s, u"ana-c1"_s, u"ana-hola"_s, 100),
                      message(u"ana-m2"_s, u"ana-c1"_s, u"ana-qué tal"_s, 200, MessageRole::assistant)});
}

StoredState bosAccount() {
    return onboarded({contact(u"bo-c1"_s, u"Léa"_s, u"French"_s)}, {message(u"bo-m1"_s, u"bo-c1"_s, u"bo-salut"_s, 300)});
}

bool holdsAnas(const QByteArray &bytes) {
    return bytes.contains("ana-");
}

// The item the keyring holds for a token of the account, in the current form.
QString itemOf(const QString &email, const QString &token) {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{u"account"_s, email}, {u"token"_s, token}}).toJson(QJsonDocument::Compact));
}

QString tokenOfItem(const std::optional<QString> &item) {
    return item ? jsonObject(item->toUtf8()).value(u"token"_s).toString() : QString();
}

} // namespace

class TestSessionOwner : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;

private slots:
    void init() { fake = serviceOfAnaAndBo(anasAccount(), bosAccount()); }
    void cleanup() { fake.reset(); }

    // --- a sign-in ----------------------------------------------------------------------------------

    // At every kind of sign-in, no state file with Ana's state takes its name before the session file on
    // disk names her as its owner and vouches for that file. A program ended right after the first such
    // file landed starts with that file as Ana's (or with the signed-out state), and Bo, signing in
    // next, gets nothing of hers: not on his screen, not in the file, not in his account.
    void aSignInNamesItsOwnerOnDiskBeforeItsStateLands_data() {
        QTest::addColumn<QString>("before");
        QTest::newRow("a fresh computer") << u"fresh"_s;
        QTest::newRow("after a sign-out") << u"sign-out"_s;
        QTest::newRow("after the other account's sign-out") << u"other-sign-out"_s;
        QTest::newRow("after an expiry") << u"expiry"_s;
        QTest::newRow("over the other account's state") << u"other"_s;
    }
    void aSignInNamesItsOwnerOnDiskBeforeItsStateLands() {
        QFETCH(QString, before);
        SyncComputer desk(*fake);
        if (before == u"sign-out") {
            QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
            QVERIFY(desk.signOut().succeeded());
        } else if (before == u"other-sign-out") {
            QVERIFY(desk.signIn(u"R-bo"_s).succeeded());
            QVERIFY(desk.signOut().succeeded());
        } else if (before == u"expiry") {
            QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
            fake->expireSessions(anaEmail);
            QVERIFY(desk.refresh().succeeded());
            QVERIFY(!desk.repository->account());
        } else if (before == u"other") {
            QVERIFY(desk.signIn(u"R-bo"_s).succeeded());
        }
        QVERIFY(desk.repository->flush());

        // Every write of Ana's state is looked at as it is about to take the file's name.
        std::mutex mutex;
        QStringList problems;
        std::optional<QByteArray> firstState;
        std::optional<QByteArray> sessionThen;
        const QString sessionPath = desk.sessionPath();
        desk.disk->beforeWrite = [&](const QByteArray &bytes) {
            if (!holdsAnas(bytes))
                return;
            const QByteArray session = fileBytes(sessionPath);
            const QJsonObject object = jsonObject(session);
            const QString fingerprint = StateStore::fingerprintOf(bytes);
            bool vouched = false;
            for (const QJsonValue &record : object.value(u"stateFiles"_s).toArray()) {
                vouched = vouched || (record[u"fingerprint"_s].toString() == fingerprint &&
                                      record[u"owner"_s].toString() == anaEmail);
            }
            std::lock_guard lock(mutex);
            if (object.value(u"owner"_s).toString() != anaEmail)
                problems.append(u"a state file with Ana's state landed while the session file named the owner \"%1\": %2"_s.arg(
                    object.value(u"owner"_s).toString(), QString::fromUtf8(session)));
            if (!vouched)
                problems.append(u"a state file with Ana's state landed while no record of the session file vouched for it as hers: %1"_s.arg(
                    QString::fromUtf8(session)));
            if (!firstState) {
                firstState = bytes;
                sessionThen = session;
            }
        };
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        QVERIFY(desk.repository->flush());
        desk.disk->beforeWrite = {};

        // Ended right after that first file landed (after an expiry the state was hers already, and
        // the sign-in wrote none: ended now).
        if (firstState)
            desk.killAt(firstState, sessionThen);
        else
            desk.kill();
        if (desk.repository->account()) // the sign-in had ended when the file landed
            QCOMPARE(desk.repository->account()->email, anaEmail);
        const bool ownedByAna = desk.session->owner() == anaEmail;
        QVERIFY2(ownedByAna || !holdsAnas(fileBytes(desk.statePath())),
                 "Ana's state is on disk with no owner named for it");
        QVERIFY(!holdsAnas(encodeStoredState(desk.state())) || ownedByAna);

        // Bo signs in next on this computer, and writes.
        QVERIFY(desk.signIn(u"R-bo"_s).succeeded());
        desk.change([](StoredState &s) { s.messages.append(message(u"bo-m2"_s, u"bo-c1"_s, u"bo-encore"_s, 400)); });
        QVERIFY(desk.upload().succeeded());
        QVERIFY(desk.repository->flush());
        QVERIFY2(!holdsAnas(encodeStoredState(desk.state())), "Bo's screen shows Ana's state");
        QVERIFY2(!holdsAnas(fileBytes(desk.statePath())), "Bo's state file holds Ana's state");
        QVERIFY2(!holdsAnas(*fake->stateBytes(boEmail)), "Bo's account holds Ana's state");
        QVERIFY(fake->stateBytes(boEmail)->contains("bo-encore"));
        // And Ana's account lost nothing.
        const QByteArray anas = *fake->stateBytes(anaEmail);
        QVERIFY(anas.contains("ana-c2") && anas.contains("ana-qué tal") && !anas.contains("bo-"));
        // Never, at any moment of the sign-in.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
    }

    // A sign-in whose download fails saved nothing of the account, and leaves the owner as it was: the
    // sign-in screen does not offer an e-mail nobody signed in with here.
    void aFailedSignInLeavesTheOwnerAsItWas() {
        SyncComputer desk(*fake);
        FakeService::Answer unavailable;
        unavailable.status = 503;
        unavailable.body = "{}";
        fake->script("GET", statePath, QList<FakeService::Answer>{unavailable});
        QVERIFY(!desk.signIn(u"R-ana"_s).succeeded());
        QVERIFY(!desk.repository->account());
        QVERIFY(!desk.session->owner());
        desk.restart();
        QVERIFY(!desk.session->owner());
        QVERIFY(!desk.repository->returningEmail());
    }

    // --- the keyring --------------------------------------------------------------------------------

    // A keyring that cannot be read when the program starts (still locked at login, its service not up
    // yet) expires that run only: the session file keeps the account through the run's writes, the item
    // stays, and the next start with the keyring back is signed in.
    void aKeyringThatCannotBeReadExpiresThatRunOnly() {
        SyncComputer desk(*fake);
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const std::optional<QString> item = desk.credentials->secret;
        QVERIFY(item);

        desk.credentials->unreadable = true;
        desk.restart();
        QVERIFY(!desk.repository->account());
        QCOMPARE(desk.repository->returningEmail(), anaEmail);
        // The run writes its files (a setting of this computer changes), and ends.
        desk.change([](StoredState &s) { s.notificationsEnabled = !s.notificationsEnabled; });
        QVERIFY(desk.repository->flush());
        QCOMPARE(jsonObject(fileBytes(desk.sessionPath())).value(u"account"_s)[u"email"_s].toString(), anaEmail);
        QCOMPARE(desk.credentials->secret, item);

        desk.credentials->unreadable = false;
        desk.restart();
        QCOMPARE(desk.repository->account()->email, anaEmail);
        QVERIFY(desk.refresh().succeeded());
        QVERIFY(desk.repository->account());
        QVERIFY(holdsAnas(encodeStoredState(desk.state())));
    }

    // A keyring that refuses to store the token at a sign-in: signed in for the run, expired at the next
    // start; one that refuses to remove it at a sign-out keeps it from nobody else: the next account's
    // session never uses it.
    void aKeyringThatRefusesWritesCostsOnlyTheSignIn() {
        SyncComputer desk(*fake);
        desk.credentials->refusesWrites = true;
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        QVERIFY(desk.repository->account());
        desk.restart();
        QVERIFY(!desk.repository->account());
        QCOMPARE(desk.repository->returningEmail(), anaEmail);
        QVERIFY(holdsAnas(encodeStoredState(desk.state())));

        // Signed in again with the keyring working, then out while it refuses: Ana's item stays in it.
        desk.credentials->refusesWrites = false;
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const QString anasToken = tokenOfItem(desk.credentials->secret);
        QVERIFY(!anasToken.isEmpty());
        desk.credentials->refusesWrites = true;
        QVERIFY(desk.signOut().succeeded());
        QCOMPARE(tokenOfItem(desk.credentials->secret), anasToken);
        // Bo signs in while it still refuses; at the next start Ana's token is not Bo's.
        QVERIFY(desk.signIn(u"R-bo"_s).succeeded());
        desk.restart();
        QVERIFY(!desk.repository->account());
        const qsizetype requestsBefore = fake->requests().size();
        QVERIFY(desk.refresh().succeeded());
        QVERIFY(desk.upload().succeeded());
        for (const FakeService::Request &request : fake->requests().mid(requestsBefore))
            QVERIFY2(request.header("Authorization") != "Bearer " + anasToken.toUtf8(),
                     qPrintable(u"Bo's run sent Ana's token: "_s + request.path));
        QVERIFY(!holdsAnas(encodeStoredState(desk.state())));
    }

    // An earlier version kept the token alone in the keyring, with no account beside it. It is used only
    // once the service names the session's account for it, before any request for the state; another
    // account's token is removed and the start is expired; one confirmed is kept in the current form.
    void anEarlierVersionsItemIsUsedOnlyForItsOwnAccount_data() {
        QTest::addColumn<QString>("whose");
        QTest::newRow("the session's account") << anaEmail;
        QTest::newRow("another account") << boEmail;
    }
    void anEarlierVersionsItemIsUsedOnlyForItsOwnAccount() {
        QFETCH(QString, whose);
        SyncComputer desk(*fake);
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        QVERIFY(desk.repository->flush());
        const QString token = whose == anaEmail ? tokenOfItem(desk.credentials->secret) : fake->signIn(boEmail);
        desk.restart([&] { desk.credentials->secret = token; }); // the bare form

        const qsizetype requestsBefore = fake->requests().size();
        desk.change([](StoredState &s) { s.messages.append(message(u"ana-m3"_s, u"ana-c1"_s, u"ana-otra vez"_s, 500)); });
        QVERIFY(desk.upload().succeeded()); // nothing goes before the check
        QCOMPARE(fake->requests().size(), requestsBefore);
        QVERIFY(desk.refresh().succeeded());
        const QList<FakeService::Request> sent = fake->requests().mid(requestsBefore);
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent.first().path, u"/v1/account"_s);

        if (whose == anaEmail) {
            QCOMPARE(desk.repository->account()->email, anaEmail);
            QCOMPARE(desk.credentials->secret, itemOf(anaEmail, token));
            QVERIFY(fake->stateBytes(anaEmail)->contains("ana-otra vez"));
        } else {
            QVERIFY(!desk.repository->account());
            QVERIFY(!desk.credentials->secret);
            QCOMPARE(sent.size(), 1);
            QVERIFY(!fake->stateBytes(boEmail)->contains("ana-"));
            QVERIFY(holdsAnas(encodeStoredState(desk.state()))); // Ana's state stays hers, here
        }
    }

    // While the service cannot be reached the earlier item stays unconfirmed and nothing else is sent;
    // the next check confirms it.
    void anEarlierVersionsItemWaitsForTheService() {
        SyncComputer desk(*fake);
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const QString token = tokenOfItem(desk.credentials->secret);
        desk.restart([&] { desk.credentials->secret = token; });
        fake->server().stopListening();
        QVERIFY(desk.refresh().succeeded());
        QVERIFY(!desk.session->token());
        QCOMPARE(desk.credentials->secret, token);
        fake->server().resumeListening();
        const qsizetype requestsBefore = fake->requests().size();
        QVERIFY(desk.refresh().succeeded());
        QCOMPARE(fake->requests().at(requestsBefore).path, u"/v1/account"_s);
        QCOMPARE(desk.session->token(), token);
        QCOMPARE(desk.credentials->secret, itemOf(anaEmail, token));
    }

    // While the service has not confirmed an earlier version's item (its check answered 503), nothing
    // goes on as if the token were there: a deletion and a sign-out ask for the check first and, while
    // it cannot be had, fail as without a network (told, nothing forgotten, nothing dropped), then go
    // through once it can; a message sent meanwhile gets its reply once the token is confirmed, or the
    // usual notice. The check keeps the token its answer holds, as an account check does.
    void anEarlierItemWaitingForItsCheck_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("deletion") << u"delete"_s;
        QTest::newRow("sign-out") << u"sign-out"_s;
        QTest::newRow("a message, the check answered on a retry") << u"message"_s;
        QTest::newRow("a message, the service away meanwhile") << u"message-away"_s;
    }
    void anEarlierItemWaitingForItsCheck() {
        QFETCH(QString, action);
        SyncComputer desk(*fake);
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const QString token = tokenOfItem(desk.credentials->secret);
        desk.restart([&] { desk.credentials->secret = token; }); // the bare form
        FakeService::Answer unavailable;
        unavailable.status = 503;
        unavailable.body = "{}";
        // The check, when it comes through, holds a token of its own (a refreshed one).
        const QString refreshed = fake->signIn(anaEmail);
        const FakeService::Answer confirmed(
            200, QJsonDocument(QJsonObject{{u"sessionToken"_s, refreshed}, {u"account"_s, QJsonObject{{u"email"_s, anaEmail}}}})
                     .toJson(QJsonDocument::Compact));
        QList<FakeService::Answer> checks(action == u"message-away"_s ? 8 : 2, unavailable);
        if (action == u"message"_s)
            checks.append(confirmed);
        fake->script("GET", u"/v1/account"_s, checks);
        QVERIFY(desk.refresh().succeeded()); // the start's check
        QVERIFY(desk.session->unconfirmedToken());
        QCOMPARE(desk.repository->account()->email, anaEmail);
        desk.change([](StoredState &s) { s.messages.append(message(u"ana-m9"_s, u"ana-c1"_s, u"ana-sin enviar"_s, 900)); });
        QVERIFY(desk.repository->flush());
        const FileSnapshot sessionBefore(desk.sessionPath());
        QSignalSpy told(desk.repository.get(), &ChatRepository::errorRaised);

        if (action == u"delete"_s) {
            const auto outcome = desk.deleteAccount();
            QVERIFY(outcome.finished);
            QVERIFY(!outcome.succeeded());
            QCOMPARE(outcome.errorAs<ProviderError>()->status, 503);
            QVERIFY(fake->requests("DELETE", u"/v1/account"_s).isEmpty());
            QVERIFY(fake->hasAccount(anaEmail));
            QCOMPARE(desk.repository->account()->email, anaEmail);
            QVERIFY(desk.state().messages.constLast().text == u"ana-sin enviar"_s);
            QVERIFY(FileSnapshot(desk.sessionPath()) == sessionBefore);
            QCOMPARE(desk.credentials->secret, token);
            // Once the service answers, the deletion goes through.
            fake->script("GET", u"/v1/account"_s, {confirmed});
            QVERIFY(desk.deleteAccount().succeeded());
            QCOMPARE(fake->requests("DELETE", u"/v1/account"_s).size(), 1);
            QCOMPARE(fake->requests("DELETE", u"/v1/account"_s).constFirst().header("Authorization"),
                     "Bearer " + refreshed.toUtf8());
            QVERIFY(!fake->hasAccount(anaEmail));
            QVERIFY(!desk.repository->account());
        } else if (action == u"sign-out"_s) {
            QVERIFY(desk.signOut().succeeded());
            QCOMPARE(told.size(), 1);
            QCOMPARE(told.constFirst().constFirst().toString(), ChatRepository::signOutFailedSentence());
            QCOMPARE(desk.repository->account()->email, anaEmail);
            QVERIFY(desk.state().messages.constLast().text == u"ana-sin enviar"_s);
            QVERIFY(FileSnapshot(desk.sessionPath()) == sessionBefore);
            QVERIFY(fake->requests("PUT", statePath).isEmpty() ||
                    !fake->requests("PUT", statePath).constLast().body.contains("ana-sin enviar"));
            // Once the service answers, the sign-out sends what the account lacks, then forgets it.
            fake->script("GET", u"/v1/account"_s, {confirmed});
            QVERIFY(desk.signOut().succeeded());
            QVERIFY(fake->stateBytes(anaEmail)->contains("ana-sin enviar"));
            QVERIFY(!desk.repository->account());
            QVERIFY(!desk.session->owner());
        } else {
            fake->queueReplyTexts({uR"({"message":"Ya estoy"})"_s});
            desk.repository->send(u"ana-c1"_s, u"¿Hola?"_s);
            if (action == u"message"_s) {
                // The check of the reply's turn comes through: the reply comes with the token it holds.
                QTRY_COMPARE(desk.state().messages.constLast().text, u"Ya estoy"_s);
                QCOMPARE(desk.session->token(), refreshed);
                QCOMPARE(fake->requests("POST", u"/v1/reply"_s).constLast().header("Authorization"),
                         "Bearer " + refreshed.toUtf8());
                QCOMPARE(desk.credentials->secret, itemOf(anaEmail, refreshed));
                QVERIFY(told.isEmpty());
            } else {
                // The turn tries again as a reply does, then says so; nothing was asked with the token.
                QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 20000);
                QCOMPARE(told.constFirst().constFirst().toString(),
                         u"Verbly didn't answer this time. No fake reply was added."_s);
                QVERIFY(fake->requests("POST", u"/v1/reply"_s).isEmpty());
                QCOMPARE(desk.state().messages.constLast().text, u"¿Hola?"_s);
                QVERIFY(desk.repository->account());
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestSessionOwner)
#include "tst_sessionowner.moc"
