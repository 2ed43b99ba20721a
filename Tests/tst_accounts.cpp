// The account operations of the repository against the fake service: sign-in and the adoption of the session,
// the account check and refresh, sign-out, deletion, the order of the account chain, and the download and
// upload of the synchronised state on one computer.
#include "StatePayload.h"
#include "Sync.h"
#include "SyncComputer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

namespace {

// The "since" of a state download.
qint64 since(const FakeService::Request &request) {
    // A missing or non-numeric "since" reads as 0, because toLongLong returns 0 when it fails.
    return request.query.queryItemValue(u"since"_s).toLongLong();
}

// The "baseUpdatedAt" of a state upload.
qint64 base(const FakeService::Request &request) {
    // A missing baseUpdatedAt, or one that is not an integer, reads as -1. This keeps it distinct
    // from a real base of 0.
    return QJsonDocument::fromJson(request.body).object().value(u"baseUpdatedAt"_s).toInteger(-1);
}

// How a task failed, for the message of a check.
template <typename T> QByteArray failure(const TaskOutcome<T> &outcome) {
    // The cases are checked in order: not finished, succeeded, then the error's type.
    // ProviderError and JsonError are caught before std::exception so their description() is used.
    // An exception of any other type propagates out of this function.
    if (!outcome.finished)
        return "it did not finish";
    if (!outcome.error)
        return "it succeeded";
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ProviderError &error) {
        return error.description().toUtf8();
    } catch (const JsonError &error) {
        return error.description().toUtf8();
    } catch (const std::exception &error) {
        return error.what();
    }
}

StoredState serverState(const QList<BotProfile> &bots, const QList<ChatMessage> &messages = {}) {
    return onboarded(bots, messages);
}

} // namespace

class TestAccounts : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;

private slots:
    // init runs before each test function and before each data row, so every case starts with a
    // fresh fake. R-ANA's address differs from anaEmail only in letter case.
    void init() {
        fake = std::make_unique<FakeService>();
        fake->addReviewCode(u"R-ana"_s, anaEmail, u"Ana"_s);
        fake->addReviewCode(u"R-bo"_s, u"bo@example.com"_s, u"Bo"_s);
        fake->addReviewCode(u"R-ANA"_s, u"Ana@example.com"_s, u"Ana"_s);
        fake->addGoogleIDToken(u"google-id-ana"_s, anaEmail, u"Ana"_s);
    }
    void cleanup() { fake.reset(); }

    // --- sign-in -----------------------------------------------------------------------------

    void firstSignInMergesTheAccountAndKeepsWhatWasMadeHere() {
        // The service already holds contact b-server with message m-s at time 100. Locally there
        // is b-local with m-l at time 50, plus theme set to dark.
        fake->putState(anaEmail,
                       accountPayload(serverState({contact(u"b-server"_s)},
                                                  {message(u"m-s"_s, u"b-server"_s, u"hola"_s, 100)}))
                           .bytes);
        StoredState local =
            onboarded({contact(u"b-local"_s)}, {message(u"m-l"_s, u"b-local"_s, u"hi"_s, 50)});
        local.theme = ThemeChoice::dark;
        SyncComputer desk(*fake, local);
        QSignalSpy accountChanged(desk.repository.get(), &ChatRepository::accountChanged);

        const auto outcome = awaitTask(desk.repository->signInWithGoogleIDToken(u"google-id-ana"_s));
        QVERIFY(outcome.succeeded());

        // The first download starts from nothing; the account is published afterwards.
        const auto downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 1);
        // No marks exist yet, so the first download asks from stamp 0.
        QCOMPARE(since(downloads.first()), 0);
        // At least once, because the account may be published more than once during the sign-in.
        QVERIFY(accountChanged.count() >= 1);
        QCOMPARE(desk.repository->account()->email, anaEmail);
        QCOMPARE(desk.session->owner(), anaEmail);
        QVERIFY(desk.credentials->secret.has_value());

        // The service's contact comes first, the one made here stays with its conversation.
        QCOMPARE(ids(desk.state().bots), (QStringList{u"b-server"_s, u"b-local"_s}));
        // The expected order puts the local message m-l before the service's m-s.
        QCOMPARE(ids(desk.state().messages), (QStringList{u"m-l"_s, u"m-s"_s}));
        // The local dark theme survives the merge; the service's state does not override it.
        QCOMPARE(desk.state().theme, ThemeChoice::dark);

        // The upload after the sign-in sends what was kept, so the service holds both.
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);
        // After the upload, the marks must describe what the service holds: its stamp, the merged
        // payload's fingerprint and both contact ids.
        QCOMPARE(desk.session->syncedAt(), fake->stateStamp(anaEmail));
        QCOMPARE(desk.session->syncedFingerprint(), accountPayload(desk.state()).fingerprint);
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
        QCOMPARE(desk.session->syncedContactIds(), (QSet<QString>{u"b-server"_s, u"b-local"_s}));
        // The copy on disk must match the merged state in memory.
        QCOMPARE(desk.storedState(), desk.state());
    }

    void signInAfterExpiry_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("sameAccount");
        QTest::newRow("same account") << u"R-ana"_s << true;
        QTest::newRow("another account") << u"R-bo"_s << false;
        // This row expects a different account, so e-mail addresses that differ only in case are
        // treated as two accounts.
        QTest::newRow("an e-mail that differs in letter case") << u"R-ANA"_s << false;
    }
    void signInAfterExpiry() {
        QFETCH(QString, code);
        QFETCH(bool, sameAccount);
        StoredState local = onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 10)});
        local.theme = ThemeChoice::dark;
        local.wordTranslations = false;
        SyncComputer desk(*fake, local);
        // Every row first signs in as Ana, whatever code it later uses.
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const qint64 stamp = desk.session->syncedAt();
        QVERIFY(stamp > 0);
        // m2 is added after the sign-in's upload, so only this computer holds it.
        desk.change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"offline"_s, 20)); });

        // The service refuses the token: the account check expires the session and stops.
        fake->expireSessions(anaEmail);
        RepositoryLog log;
        // The refresh itself succeeds. The refusal shows only as the single log line and the
        // account being gone.
        QVERIFY(desk.refresh().succeeded());
        QVERIFY(!desk.repository->account());
        // The account is gone, but the repository still remembers who was signed in, and the marks
        // keep Ana's stamp.
        QCOMPARE(desk.repository->returningEmail(), anaEmail);
        QCOMPARE(desk.session->syncedAt(), stamp);
        QCOMPARE(log.lines.size(), 1);
        QVERIFY(log.lines.first().startsWith(u"Checking the account failed: Verbly server error 401: "_s));
        // Requests are cleared so the counts below cover only the second sign-in.
        fake->server().clearRequests();

        // The other account already has a state of its own on the service.
        const QString email = code == u"R-bo"_s ? u"bo@example.com"_s : u"Ana@example.com"_s;
        if (!sameAccount)
            fake->putState(email, accountPayload(serverState({contact(u"b-other"_s)})).bytes);

        QVERIFY(desk.signIn(code).succeeded());
        const auto downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 1);
        if (sameAccount) {
            // Resumes from its stamp: nothing new on the service, the offline message goes up.
            QCOMPARE(since(downloads.first()), stamp);
            QCOMPARE(ids(desk.state().messages), (QStringList{u"m1"_s, u"m2"_s}));
            // The same account keeps the local state, including wordTranslations set to false.
            QCOMPARE(desk.state().wordTranslations, false);
            QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
        } else {
            // Another account starts from the signed-out state and takes its whole state.
            QCOMPARE(since(downloads.first()), 0);
            QCOMPARE(ids(desk.state().bots), QStringList{u"b-other"_s});
            QVERIFY(desk.state().messages.isEmpty());
            // The local false is gone: the other account's state replaced it.
            QCOMPARE(desk.state().wordTranslations, true);
            QCOMPARE(desk.state().theme, ThemeChoice::dark); // a setting of this computer stays
            QCOMPARE(desk.session->owner(), email);
            // Nothing of the first account reached the other one.
            QCOMPARE(fake->requests("PUT", statePath).size(), 0);
        }
        QCOMPARE(desk.repository->account()->email, sameAccount ? anaEmail : email);
    }

    void aSignInWhoseDownloadFailsLeavesNoTokenAnywhere_data() {
        QTest::addColumn<bool>("afterExpiryOfAnother");
        QTest::newRow("first sign-in") << false;
        QTest::newRow("another account after an expiry") << true;
    }
    void aSignInWhoseDownloadFailsLeavesNoTokenAnywhere() {
        QFETCH(bool, afterExpiryOfAnother);
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        if (afterExpiryOfAnother) {
            QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
            // This expires only the local session; the service is not asked.
            desk.session->expire();
        }
        // The number of credential-store writes before the failing sign-in. A change afterwards
        // would mean a token was written.
        const int writes = desk.credentials->writes;

        fake->script("GET", statePath, {FakeService::Answer(503, "maintenance")});
        const auto outcome = desk.signIn(u"R-bo"_s);
        QVERIFY(outcome.finished);
        const auto error = outcome.errorAs<ProviderError>();
        QVERIFY(error);
        QCOMPARE(error->status, 503);

        QVERIFY(!desk.repository->account());
        QVERIFY(!desk.session->token());
        QCOMPARE(desk.credentials->writes, writes);
        QVERIFY(!desk.credentials->secret);
        // The session file must not contain the text "token" anywhere.
        QVERIFY(!fileBytes(desk.sessionPath()).contains("token"));
        // The single PUT in the expiry row is Ana's earlier sign-in upload, since requests were
        // never cleared. The failed sign-in sent none.
        QCOMPARE(fake->requests("PUT", statePath).size(), afterExpiryOfAnother ? 1 : 0);
        if (afterExpiryOfAnother) {
            // The reset for the other account stays; the owner is still the first one.
            QCOMPARE(desk.state(), signedOut(onboarded({contact(u"b1"_s)})));
            QCOMPARE(desk.session->owner(), anaEmail);
            QCOMPARE(desk.session->syncedAt(), 0);
        } else {
            QCOMPARE(ids(desk.state().bots), QStringList{u"b1"_s});
            QVERIFY(!desk.session->owner());
        }
    }

    void aSignInRunsToItsEndWhenItsCallerIsGone() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        {
            // The sign-in screen closes at once and drops what it awaited.
            QCoro::Task<> dropped = desk.repository->signInWithReviewCode(u"R-ana"_s);
        }
        QVERIFY(QTest::qWaitFor([&] { return desk.session->syncedFingerprint().has_value(); }, 5000));
        QVERIFY(fake->stateBytes(anaEmail).has_value());
        QCOMPARE(desk.repository->account()->email, anaEmail);
    }

    void aRefusedSignInChangesNothing() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        const FileSnapshot before(desk.sessionPath());
        const auto outcome = desk.signIn(u"R-unknown"_s);
        QCOMPARE(outcome.errorAs<ProviderError>()->status, 401);
        // A refused code stops before any state download, and the session file is left untouched.
        QCOMPARE(fake->requests("GET", statePath).size(), 0);
        QVERIFY(FileSnapshot(desk.sessionPath()) == before);
        QCOMPARE(ids(desk.state().bots), QStringList{u"b1"_s});
    }

    // --- refresh and the account check ------------------------------------------------------------

    void refreshWhileSignedOutSendsNothing() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.refresh().succeeded());
        // While signed out, a refresh sends no request of any kind, not even the account check.
        QVERIFY(fake->requests().isEmpty());
    }

    void refreshTakesTheAccountAndSynchronises() {
        SyncComputer desk(*fake, onboarded());
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        fake->setAccount(Account{anaEmail, u"Ana"_s, 7, 30});
        fake->putState(anaEmail, accountPayload(serverState({contact(u"b-new"_s)})).bytes);
        QSignalSpy accountChanged(desk.repository.get(), &ChatRepository::accountChanged);

        QVERIFY(desk.refresh().succeeded());
        // The account record is taken whole from the check's answer, and the sync after it brings
        // in b-new.
        QCOMPARE(*desk.repository->account(), (Account{anaEmail, u"Ana"_s, 7, 30}));
        QVERIFY(accountChanged.count() >= 1);
        QCOMPARE(ids(desk.state().bots), QStringList{u"b-new"_s});
    }

    void refreshGoesOnToSynchroniseAfterAFailedCheck_data() {
        QTest::addColumn<FakeService::Answer>("accountAnswer");
        QTest::addColumn<QString>("checkLine");
        QTest::newRow("server error")
            << FakeService::Answer(500, "down") << u"Verbly server error 500: down"_s;
        // An unreadable account answer must leave no log line at all; only the server error row
        // expects one.
        QTest::newRow("unreadable answer") << FakeService::Answer::json(200, "[1,2") << QString();
    }
    void refreshGoesOnToSynchroniseAfterAFailedCheck() {
        QFETCH(FakeService::Answer, accountAnswer);
        QFETCH(QString, checkLine);
        SyncComputer desk(*fake, onboarded());
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        fake->putState(anaEmail, accountPayload(serverState({contact(u"b-new"_s)})).bytes);
        // Only the account check is scripted; the state download still gets the fake's normal
        // answer.
        fake->script("GET", u"/v1/account"_s, {accountAnswer});

        RepositoryLog log;
        QVERIFY(desk.refresh().succeeded());
        QCOMPARE(log.lines, checkLine.isEmpty()
                                ? QStringList()
                                : QStringList{u"Checking the account failed: "_s + checkLine});
        // Unlike a 401, a failed check of these kinds keeps the account, and the refresh goes on
        // to synchronise.
        QVERIFY(desk.repository->account());
        QCOMPARE(ids(desk.state().bots), QStringList{u"b-new"_s});
    }

    void refreshWithoutNetworkLogsBothFailures() {
        SyncComputer desk(*fake, onboarded());
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        desk.change([](StoredState &s) { s.bots.append(contact(u"b1"_s)); });
        // With the server no longer listening, every request fails at the network level.
        fake->server().stopListening();

        RepositoryLog log;
        QVERIFY(desk.refresh().succeeded());
        // Both the check and the sync are attempted, and each logs its own failure, in that order.
        QCOMPARE(log.lines.size(), 2);
        QVERIFY(log.lines[0].startsWith(u"Checking the account failed: Verbly server error network: "_s));
        QVERIFY(log.lines[1].startsWith(u"Syncing failed: Verbly server error network: "_s));
        QVERIFY(desk.repository->account());
        // The account and the local contact both survive.
        QCOMPARE(ids(desk.state().bots), QStringList{u"b1"_s});
    }

    // --- sign-out, deletion, the chain ---------------------------------------------------------

    void signOutUploadsFirstThenForgets_data() {
        QTest::addColumn<bool>("uploadFails");
        QTest::newRow("upload accepted") << false;
        QTest::newRow("upload fails") << true;
    }
    void signOutUploadsFirstThenForgets() {
        QFETCH(bool, uploadFails);
        StoredState local = onboarded({contact(u"b1"_s)});
        local.notificationsEnabled = false;
        SyncComputer desk(*fake, local);
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        desk.change(
            [](StoredState &s) { s.messages.append(message(u"m1"_s, u"b1"_s, u"last words"_s, 30)); });
        if (uploadFails)
            fake->script("PUT", statePath, {FakeService::Answer(500, "busy")});

        RepositoryLog log;
        QVERIFY(desk.signOut().succeeded());
        // Two PUTs: one from the sign-in and one from the sign-out, whether or not that second one
        // is accepted.
        QCOMPARE(fake->requests("PUT", statePath).size(), 2);
        if (uploadFails) {
            // A failed final upload is only logged; the sign-out still completes.
            QCOMPARE(log.lines, QStringList{u"Syncing failed: Verbly server error 500: busy"_s});
        } else {
            QVERIFY(log.lines.isEmpty());
            QVERIFY(fake->stateBytes(anaEmail)->contains("last words"));
        }
        QVERIFY(!desk.repository->account());
        QVERIFY(!desk.repository->returningEmail());
        QVERIFY(!desk.session->owner());
        QCOMPARE(desk.session->syncedAt(), 0);
        QVERIFY(!desk.session->syncedFingerprint());
        QVERIFY(!desk.credentials->secret);
        // Applying signedOut to the state changes nothing, so it is already in signed-out form.
        QCOMPARE(desk.state(), signedOut(desk.state()));
        QVERIFY(desk.state().bots.isEmpty());
        QCOMPARE(desk.state().notificationsEnabled, false);
        QCOMPARE(desk.storedState(), desk.state());
    }

    void aSignOutDuringASlowUploadWaitsForIt() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        fake->server().clearRequests();
        constexpr auto slow = 300ms;
        // Both of the next two uploads are held for 300 ms before the fake answers.
        fake->delayNext("PUT", statePath, slow);
        fake->delayNext("PUT", statePath, slow);

        desk.change([](StoredState &s) { s.messages.append(message(u"m1"_s, u"b1"_s, u"first"_s, 10)); });
        // The sync is started but not awaited, so the first upload is in flight when m2 is
        // written.
        auto first = ChatRepositoryTesting::sync(*desk.repository, false);
        // m2 is added only after the service has received the first upload, so it cannot be in
        // that body.
        QVERIFY(fake->waitForRequests(1));
        desk.change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"second"_s, 20)); });

        // The moment the session is cleared, both uploads must have been answered.
        std::optional<TestHttpServer::Clock::time_point> forgotten;
        // This records the moment the session loses its owner.
        QObject::connect(desk.session.get(), &SessionStore::accountChanged, [&] {
            if (!desk.session->owner())
                forgotten = TestHttpServer::Clock::now();
        });
        QVERIFY(desk.signOut().succeeded());
        QVERIFY(forgotten);

        const auto uploads = fake->requests("PUT", statePath);
        QCOMPARE(uploads.size(), 2);
        QVERIFY(uploads[0].body.contains("first") && !uploads[0].body.contains("second"));
        QVERIFY(uploads[1].body.contains("second"));
        // The second upload reached the service at least 300 ms after the first, so it was sent
        // only after the first was answered.
        QVERIFY(uploads[1].arrivedAt >= uploads[0].arrivedAt + slow);
        // The session was cleared only after the second upload's answer, which arrived 300 ms
        // after it was received.
        QVERIFY(*forgotten >= uploads[1].arrivedAt + slow);
        QVERIFY(fake->stateBytes(anaEmail)->contains("second"));
        // After the sign-out, Ana's address no longer appears in the session file.
        QVERIFY(!fileBytes(desk.sessionPath()).contains("ana@"));
    }

    void deleteAccount_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("status");
        QTest::newRow("accepted") << true << 204;
        QTest::newRow("refused") << true << 500;
        QTest::newRow("no token") << false << 0;
    }
    void deleteAccount() {
        QFETCH(bool, signedIn);
        QFETCH(int, status);
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        if (signedIn)
            QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        desk.change([](StoredState &s) { s.messages.append(message(u"m1"_s, u"b1"_s, u"unsent"_s, 10)); });
        // flush makes any pending writes land before the file snapshots are taken.
        desk.repository->flush();
        // Only the refused row scripts a failure; the accepted row leaves the fake to answer as it
        // normally does.
        if (status >= 400)
            fake->script("DELETE", u"/v1/account"_s, {FakeService::Answer(status, "no")});
        fake->server().clearRequests();
        const StoredState before = desk.state();
        const FileSnapshot sessionBefore(desk.sessionPath());
        const FileSnapshot stateBefore(desk.statePath());

        const auto outcome = desk.deleteAccount();
        QVERIFY(outcome.finished);
        // There is never an upload before a deletion.
        QCOMPARE(fake->requests("PUT", statePath).size(), 0);
        QCOMPARE(fake->requests("DELETE", u"/v1/account"_s).size(), signedIn ? 1 : 0);
        // The no-token row (status 0) also takes the else branch: it succeeds without any request
        // and still clears the local account and state.
        if (status >= 400) {
            QCOMPARE(outcome.errorAs<ProviderError>()->status, status);
            QCOMPARE(desk.state(), before);
            QVERIFY(desk.repository->account());
            QVERIFY(desk.credentials->secret);
            desk.repository->flush();
            QVERIFY(FileSnapshot(desk.sessionPath()) == sessionBefore);
            // A refused deletion leaves memory, credentials and both files exactly as they were.
            QVERIFY(FileSnapshot(desk.statePath()) == stateBefore);
        } else {
            QVERIFY(outcome.succeeded());
            QVERIFY(!fake->hasAccount(anaEmail));
            QVERIFY(!desk.repository->account());
            QVERIFY(!desk.session->owner());
            QVERIFY(desk.state().bots.isEmpty() && desk.state().messages.isEmpty());
        }
    }

    // --- download and upload on one computer -------------------------------------------------------

    void withoutATokenNothingIsSent() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.download().succeeded());
        QVERIFY(desk.upload().succeeded());
        // Without a token, neither the download nor the upload sends anything.
        QVERIFY(fake->requests().isEmpty());
    }

    void anUnchangedStateIsNotUploadedAgain() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);
        // With nothing new, neither an upload nor a download adds another PUT.
        QVERIFY(desk.upload().succeeded());
        QVERIFY(desk.download().succeeded());
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);

        // Device fields and glosses are not part of the account: changing them sends nothing.
        desk.change([](StoredState &s) {
            s.theme = ThemeChoice::light;
            s.nextNudgeAt.insert(u"b1"_s, 99);
        });
        QVERIFY(desk.upload().succeeded());
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);

        // wordTranslations is part of the account, so changing it sends a second PUT.
        desk.change([](StoredState &s) { s.wordTranslations = false; });
        QVERIFY(desk.upload().succeeded());
        QCOMPARE(fake->requests("PUT", statePath).size(), 2);
    }

    void aDownloadThatBringsNothingChangesNoFile() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        desk.repository->flush();
        const FileSnapshot session(desk.sessionPath());
        const FileSnapshot state(desk.statePath());
        QSignalSpy stateChanged(desk.repository.get(), &ChatRepository::stateChanged);
        fake->server().clearRequests();

        QTest::qWait(20); // a write now would show in the modification time
        QVERIFY(desk.download().succeeded());
        // The download is answered with nothing new, so there is no upload, no file write and no
        // stateChanged.
        QCOMPARE(fake->requests("GET", statePath).size(), 1);
        QCOMPARE(fake->requests("PUT", statePath).size(), 0);
        desk.repository->flush();
        QVERIFY(FileSnapshot(desk.sessionPath()) == session);
        QVERIFY(FileSnapshot(desk.statePath()) == state);
        QCOMPARE(stateChanged.count(), 0);
    }

    void aMergeThatChangesNothingRecordsOnlyTheMarks() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        // Another computer uploads the very same account state again: a new stamp, same content.
        const qint64 stamp = fake->putState(anaEmail, *fake->stateBytes(anaEmail));
        QSignalSpy stateChanged(desk.repository.get(), &ChatRepository::stateChanged);
        QVERIFY(desk.download().succeeded());
        QCOMPARE(stateChanged.count(), 0);
        // Only the stamp moves forward; the state is not touched and nothing is uploaded again.
        QCOMPARE(desk.session->syncedAt(), stamp);
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);
    }

    void aServiceWithoutStateGetsTheNextUpload() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        // The sign-in's upload fails with 500, yet the sign-in itself succeeds.
        fake->script("PUT", statePath, {FakeService::Answer(500)});
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        // The download found no state: the stamp of the answer, no fingerprint.
        QCOMPARE(desk.session->syncedAt(), 0);
        QVERIFY(!desk.session->syncedFingerprint());
        QVERIFY(!fake->stateBytes(anaEmail));
        // The next upload finds the service empty and sends the whole state.
        QVERIFY(desk.upload().succeeded());
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
    }

    void aSecondConflictEndsTheRunQuietly() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        desk.change([](StoredState &s) { s.bots.append(contact(u"b2"_s)); });
        fake->server().clearRequests();
        // Both the first upload and its retry are answered with 409.
        fake->script("PUT", statePath, {FakeService::Answer(409, "{}"), FakeService::Answer(409, "{}")});

        RepositoryLog log;
        QVERIFY(desk.upload().succeeded());
        const auto all = fake->requests();
        QStringList order;
        for (const auto &r : all)
            order.append(QString::fromLatin1(r.method));
        // Each conflict is followed by a download. After the second download there is no third
        // PUT.
        QCOMPARE(order, (QStringList{u"PUT"_s, u"GET"_s, u"PUT"_s, u"GET"_s}));
        QVERIFY(log.lines.isEmpty());
        // Ending quietly keeps the local change b2, ready for the next trigger.
        QCOMPARE(ids(desk.state().bots), (QStringList{u"b1"_s, u"b2"_s}));
        // The next trigger sends the change.
        QVERIFY(desk.upload().succeeded());
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
    }

    // --- starting from the files of an earlier run ------------------------------------------------------

    void aGoodStateFileKeepsTheMarks() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 10)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const qint64 stamp = desk.session->syncedAt();
        const auto fingerprint = desk.session->syncedFingerprint();
        const auto contacts = desk.session->syncedContactIds();
        // All three marks must be set before the restart for the comparisons below to mean
        // anything.
        QVERIFY(stamp > 0 && fingerprint && contacts);
        desk.repository->flush();
        const FileSnapshot session(desk.sessionPath());
        QTest::qWait(20); // a write now would show in the modification time
        // restart builds the computer again from the files written so far.
        desk.restart();

        // Starting up must not rewrite the session file.
        QVERIFY(FileSnapshot(desk.sessionPath()) == session);
        QCOMPARE(desk.session->syncedAt(), stamp);
        QCOMPARE(desk.session->syncedFingerprint(), fingerprint);
        QCOMPARE(desk.session->syncedContactIds(), contacts);
        fake->server().clearRequests();
        QVERIFY(desk.upload().succeeded()); // the upload at start: nothing new, nothing asked
        QVERIFY(fake->requests().isEmpty());
        QVERIFY(desk.refresh().succeeded());
        const auto downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 1);
        // After the restart the download resumes from the saved stamp, and nothing is uploaded.
        QCOMPARE(since(downloads.first()), stamp);
        QVERIFY(fake->requests("PUT", statePath).isEmpty());
    }

    void withoutASessionFileThereIsNothingToClear_data() {
        QTest::addColumn<bool>("stateFile");
        QTest::newRow("a new computer") << false;
        QTest::newRow("a state file of its own") << true;
    }
    void withoutASessionFileThereIsNothingToClear() {
        QFETCH(bool, stateFile);
        // The first row is a computer that has never run; the second has a state file but no
        // session file.
        SyncComputer desk(*fake, stateFile ? onboarded({contact(u"b1"_s)}) : StoredState{});
        const FileSnapshot state(desk.statePath());
        QVERIFY(desk.upload().succeeded());
        QVERIFY(desk.refresh().succeeded());
        QVERIFY(fake->requests().isEmpty());
        desk.repository->flush();
        // Neither the upload nor the refresh while signed out creates a session file or touches
        // the state file.
        QVERIFY(!QFileInfo::exists(desk.sessionPath()));
        QVERIFY(FileSnapshot(desk.statePath()) == state);

        // The first sign-in works as it always did.
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const auto downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 1);
        QCOMPARE(since(downloads.first()), 0);
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
    }

    void signingInAgainAfterExpiryRestoresALostStateFile() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 10)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const QByteArray held = *fake->stateBytes(anaEmail);
        const qint64 stamp = fake->stateStamp(anaEmail);
        fake->expireSessions(anaEmail);
        QVERIFY(desk.refresh().succeeded());
        QVERIFY(!desk.repository->account());
        QCOMPARE(desk.session->syncedAt(), stamp); // an expired session keeps its marks

        desk.repository->flush();
        // The state file is removed while the session file still holds the marks.
        QVERIFY(QFile::remove(desk.statePath()));
        desk.restart();
        // Without the state file, the marks read as nothing known after the restart, while
        // returningEmail survives.
        QCOMPARE(desk.session->syncedAt(), 0);
        QVERIFY(!desk.session->syncedFingerprint());
        QCOMPARE(desk.repository->returningEmail(), anaEmail);
        fake->server().clearRequests();

        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const auto downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 1);
        // Starting from stamp 0 brings back m1 from the service. Because nothing differs, no PUT
        // is sent and the service's bytes and stamp stay the same.
        QCOMPARE(since(downloads.first()), 0);
        QCOMPARE(ids(desk.state().messages), QStringList{u"m1"_s});
        QVERIFY(fake->requests("PUT", statePath).isEmpty());
        QCOMPARE(fake->stateBytes(anaEmail), held);
        QCOMPARE(fake->stateStamp(anaEmail), stamp);
    }

    void failuresOfASynchronisationAreLogged_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<FakeService::Answer>("answer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("expires");
        // The body is 300 bytes long, but the expected line holds only 200 x's, so the logged
        // message is cut to 200 characters.
        const QByteArray longBody(300, 'x');
        QTest::newRow("upload 401") << QByteArray("PUT") << FakeService::Answer(401, longBody)
                                    << u"Syncing failed: Verbly server error 401: "_s + QString(200, u'x')
                                    << true;
        QTest::newRow("download 500") << QByteArray("GET") << FakeService::Answer(500, "down")
                                      << u"Syncing failed: Verbly server error 500: down"_s << false;
        QTest::newRow("unreadable download")
            << QByteArray("GET") << FakeService::Answer::json(200, R"({"state":{"bots":7},"updatedAt":5})")
            << u"The account's saved state couldn't be read: "_s << false;
    }
    void failuresOfASynchronisationAreLogged() {
        QFETCH(QByteArray, method);
        QFETCH(FakeService::Answer, answer);
        QFETCH(QString, line);
        QFETCH(bool, expires);
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const qint64 stamp = desk.session->syncedAt();
        const auto fingerprint = desk.session->syncedFingerprint();
        desk.change([](StoredState &s) { s.bots.append(contact(u"b2"_s)); });
        fake->server().clearRequests();
        // Only the given method is scripted. The download then runs, and the b2 change makes the
        // PUT row reach its scripted upload.
        fake->script(method, statePath, {answer});

        RepositoryLog log;
        QVERIFY(desk.download().succeeded());
        QCOMPARE(log.lines.size(), 1);
        // Rows whose expected text ends in ": " check only the start of the line; the others must
        // match exactly.
        if (line.endsWith(u": "_s))
            QVERIFY2(log.lines.first().startsWith(line), qPrintable(log.lines.first()));
        else
            QCOMPARE(log.lines.first(), line);
        // Only the 500 and unreadable rows are checked for no upload, since the 401 row's failure
        // is itself the upload.
        if (line.endsWith(u"500: down"_s) || line.startsWith(u"The"_s))
            QCOMPARE(fake->requests("PUT", statePath).size(), 0); // no upload after a failed download
        // Only the 401 row loses the account. In every row the owner and the marks stay as they
        // were before the run.
        QCOMPARE(bool(desk.repository->account()), !expires);
        QCOMPARE(desk.session->owner(), anaEmail);
        QCOMPARE(desk.session->syncedAt(), stamp);
        QCOMPARE(desk.session->syncedFingerprint(), fingerprint);
    }

    // A state answer with a member of the wrong type is a broken answer: nothing is merged or uploaded on its
    // strength, the marks stay, and the next synchronisation asks again.
    void aStateAnswerOfTheWrongShapeIsABrokenAnswer_data() {
        QTest::addColumn<QByteArray>("body");
        // Each row is a body whose members have the wrong type, or which is not an object at all.
        QTest::newRow("a stamp as text") << QByteArray(R"({"updatedAt":"7"})");
        QTest::newRow("a fractional stamp") << QByteArray(R"({"updatedAt":7.5})");
        QTest::newRow("a stamp that is an object") << QByteArray(R"({"updatedAt":{"at":7}})");
        QTest::newRow("unchanged with a stamp that is a boolean")
            << QByteArray(R"({"unchanged":true,"updatedAt":true})");
        QTest::newRow("a state that is no object") << QByteArray(R"({"state":"none","updatedAt":7})");
        QTest::newRow("unchanged as text") << QByteArray(R"({"unchanged":"yes","updatedAt":7})");
        QTest::newRow("an array") << QByteArray("[]");
    }
    void aStateAnswerOfTheWrongShapeIsABrokenAnswer() {
        QFETCH(QByteArray, body);
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 100)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const qint64 stamp = desk.session->syncedAt();
        const auto fingerprint = desk.session->syncedFingerprint();
        const QByteArray held = *fake->stateBytes(anaEmail);
        desk.change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"¿y tú?"_s, 200)); });
        fake->server().clearRequests();
        // The wrong-shaped body answers only the next download; the later refresh gets the fake's
        // normal answer.
        fake->script("GET", statePath, {FakeService::Answer::json(200, body)});

        RepositoryLog log;
        QVERIFY(desk.refresh().succeeded());
        QCOMPARE(log.lines.size(), 1);
        QVERIFY2(log.lines.first().startsWith(u"The account's saved state couldn't be read: "_s),
                 qPrintable(log.lines.first()));
        // Nothing was sent on the strength of the broken answer: the service holds the same bytes
        // and the marks are unchanged.
        QVERIFY(fake->requests("PUT", statePath).isEmpty());
        QCOMPARE(*fake->stateBytes(anaEmail), held);
        QCOMPARE(desk.session->syncedAt(), stamp);
        QCOMPARE(desk.session->syncedFingerprint(), fingerprint);
        QCOMPARE(ids(desk.state().messages), (QStringList{u"m1"_s, u"m2"_s}));
        QVERIFY(desk.repository->account());

        // The next synchronisation asks from the same stamp and sends the message.
        QVERIFY(desk.refresh().succeeded());
        const QList<FakeService::Request> downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 2);
        // The retry asks from the same stamp, and the service's decoded state then holds both
        // messages.
        QCOMPARE(since(downloads.last()), stamp);
        QCOMPARE(ids(decodeStoredState(*fake->stateBytes(anaEmail)).value().messages),
                 (QStringList{u"m1"_s, u"m2"_s}));
    }

    // --- answers without a stamp ----------------------------------------------------------------------

    // A service may leave the stamp out of the answer for an account that holds nothing yet: it reads as 0,
    // and the sign-in goes on to send what this computer holds.
    void aNewAccountAnsweredWithoutAStampGetsTheUpload() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 100)}));
        // "{}" has neither a state nor a stamp.
        fake->script("GET", statePath, {FakeService::Answer::json(200, "{}")});

        RepositoryLog log;
        const auto outcome = desk.signIn(u"R-ana"_s);
        // failure() puts the reason for a failed sign-in into the check's message.
        QVERIFY2(outcome.succeeded(), failure(outcome).constData());
        QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join(u'\n')));
        QCOMPARE(desk.repository->account()->email, anaEmail);
        const auto uploads = fake->requests("PUT", statePath);
        QCOMPARE(uploads.size(), 1);
        // The upload is based on stamp 0, which is what the missing stamp reads as.
        QCOMPARE(base(uploads.first()), 0);
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
        QCOMPARE(desk.session->syncedAt(), fake->stateStamp(anaEmail));
        QCOMPARE(desk.session->syncedFingerprint(), accountPayload(desk.state()).fingerprint);
    }

    // "Nothing changed" said without a stamp leaves the state and the marks as they are; a change made here
    // is then sent, based on the stamp the marks kept.
    void anUnchangedAnswerWithoutAStampKeepsTheMarks_data() {
        QTest::addColumn<QByteArray>("body");
        // Each row says "unchanged" but gives no usable stamp.
        QTest::newRow("no stamp") << QByteArray(R"({"unchanged":true})");
        QTest::newRow("a null stamp") << QByteArray(R"({"unchanged":true,"updatedAt":null})");
        QTest::newRow("a null state and stamp")
            << QByteArray(R"({"state":null,"unchanged":true,"updatedAt":null})");
    }
    void anUnchangedAnswerWithoutAStampKeepsTheMarks() {
        QFETCH(QByteArray, body);
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 100)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        const qint64 stamp = desk.session->syncedAt();
        const auto fingerprint = desk.session->syncedFingerprint();
        QVERIFY(stamp > 0 && fingerprint);
        desk.repository->flush();
        const FileSnapshot session(desk.sessionPath());
        const FileSnapshot state(desk.statePath());
        fake->server().clearRequests();
        RepositoryLog log;

        // Nothing to send: no file is written.
        fake->script("GET", statePath, {FakeService::Answer::json(200, body)});
        QTest::qWait(20); // a write now would show in the modification time
        QVERIFY(desk.download().succeeded());
        QCOMPARE(fake->requests("GET", statePath).size(), 1);
        QVERIFY(fake->requests("PUT", statePath).isEmpty());
        // The marks keep the stamp and fingerprint from the sign-in.
        QCOMPARE(desk.session->syncedAt(), stamp);
        QCOMPARE(desk.session->syncedFingerprint(), fingerprint);
        desk.repository->flush();
        QVERIFY(FileSnapshot(desk.sessionPath()) == session);
        QVERIFY(FileSnapshot(desk.statePath()) == state);

        // A message written here goes up after the same answer.
        desk.change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"¿y tú?"_s, 200)); });
        fake->script("GET", statePath, {FakeService::Answer::json(200, body)});
        QVERIFY(desk.download().succeeded());
        const auto uploads = fake->requests("PUT", statePath);
        QCOMPARE(uploads.size(), 1);
        // The upload is based on the stamp kept in the marks, and afterwards the marks take the
        // service's new stamp.
        QCOMPARE(base(uploads.first()), stamp);
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
        QCOMPARE(ids(desk.state().messages), (QStringList{u"m1"_s, u"m2"_s}));
        QCOMPARE(desk.session->syncedAt(), fake->stateStamp(anaEmail));
        QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join(u'\n')));
    }

    // An empty answer for an account that does hold a state reads as "nothing there yet, stamp 0". What keeps
    // the account safe is the service's conflict check: the upload based on 0 is refused, the download after
    // the conflict brings the same empty answer, the one more upload is refused too, and the run ends there
    // without a word. Neither side has lost anything, and the next synchronisation with the service's true
    // answer brings both together.
    void anEmptyAnswerForAnAccountWithAStateEndsInConflicts() {
        SyncComputer desk(*fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 100)}));
        QVERIFY(desk.signIn(u"R-ana"_s).succeeded());
        // This is the stamp the next download will ask from.
        const qint64 signedIn = desk.session->syncedAt();
        // Another computer adds a contact with a message; this one writes a message of its own.
        const qint64 stamp = fake->putState(
            anaEmail, accountPayload(serverState({contact(u"b1"_s), contact(u"b2"_s, u"Kenji"_s)},
                                                 {message(u"m1"_s, u"b1"_s, u"hola"_s, 100),
                                                  message(u"m3"_s, u"b2"_s, u"konnichiwa"_s, 300)}))
                          .bytes);
        const QByteArray held = *fake->stateBytes(anaEmail);
        // m2 exists only here. `local` is the state the computer must still hold at the end.
        desk.change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"¿y tú?"_s, 200)); });
        const StoredState local = desk.state();
        fake->server().clearRequests();
        const auto empty = FakeService::Answer::json(200, "{}");
        // There are three empty answers, one for each download the run makes. Once they are used
        // up, the fake answers normally again.
        fake->script("GET", statePath, {empty, empty, empty});

        RepositoryLog log;
        QVERIFY(desk.download().succeeded());
        QStringList steps;
        for (const FakeService::Request &request : fake->requests()) {
            if (request.method == "GET")
                steps.append(u"GET since "_s + QString::number(since(request)));
            else
                steps.append(QString::fromLatin1(request.method) + u" base "_s +
                             QString::number(base(request)));
        }
        // A download after each upload: the service answered both with a conflict (any other failure would
        // have ended the run with a log line).
        QCOMPARE(steps, (QStringList{u"GET since "_s + QString::number(signedIn), u"PUT base 0"_s,
                                     u"GET since 0"_s, u"PUT base 0"_s, u"GET since 0"_s}));
        QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join(u'\n')));
        // The service holds exactly what the other computer sent.
        QCOMPARE(*fake->stateBytes(anaEmail), held);
        // The service's stamp is unchanged too, so neither refused upload was stored.
        QCOMPARE(fake->stateStamp(anaEmail), stamp);
        // This computer keeps all it had; only its marks went back to "nothing known".
        QCOMPARE(desk.state(), local);
        QCOMPARE(desk.storedState(), local);
        // The empty answers reset the marks to stamp 0 with no fingerprint.
        QCOMPARE(desk.session->syncedAt(), 0);
        QVERIFY(!desk.session->syncedFingerprint());

        // The service answers as it should again: its state comes in whole and the message made here goes up.
        fake->server().clearRequests();
        QVERIFY(desk.download().succeeded());
        const auto downloads = fake->requests("GET", statePath);
        QCOMPARE(downloads.size(), 1);
        // The marks were reset, so the download asks from 0 and gets the whole state. The upload
        // is then based on the other computer's stamp.
        QCOMPARE(since(downloads.first()), 0);
        const auto uploads = fake->requests("PUT", statePath);
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(base(uploads.first()), stamp);
        QCOMPARE(ids(desk.state().bots), (QStringList{u"b1"_s, u"b2"_s}));
        QStringList messages = ids(desk.state().messages);
        // The messages are sorted because only which messages are present is checked here, not
        // their merged order.
        messages.sort();
        QCOMPARE(messages, (QStringList{u"m1"_s, u"m2"_s, u"m3"_s}));
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk.state()).bytes);
        QVERIFY2(log.lines.isEmpty(), qPrintable(log.lines.join(u'\n')));
    }
};

// A GUI-less application still runs the event loop that the repository's timers and network
// replies need.
QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
