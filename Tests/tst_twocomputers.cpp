// One account on two computers: two repositories, each with its own state file, session file and credential
// store, against one fake service. What the user makes on one appears on the other, and nothing made on
// either is lost when both write.
#include "StatePayload.h"
#include "SyncComputer.h"

#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

class TestTwoComputers : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<SyncComputer> desk;
    std::unique_ptr<SyncComputer> laptop;

    // Both computers signed in to one account whose state holds contact b1 with one message.
    void signInBoth() {
        desk = std::make_unique<SyncComputer>(
            *fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 100)}));
        laptop = std::make_unique<SyncComputer>(*fake);
        QVERIFY(desk->signIn(u"R-ana"_s).succeeded());
        QVERIFY(laptop->signIn(u"R-ana"_s).succeeded());
        QCOMPARE(ids(laptop->state().bots), QStringList{u"b1"_s});
        QCOMPARE(ids(laptop->state().messages), QStringList{u"m1"_s});
        QCOMPARE(laptop->session->syncedAt(), desk->session->syncedAt());
        fake->server().clearRequests();
    }

    [[nodiscard]] QString token(const SyncComputer &computer) const { return *computer.session->token(); }

private slots:
    void init() {
        fake = std::make_unique<FakeService>();
        fake->addReviewCode(u"R-ana"_s, anaEmail, u"Ana"_s);
    }
    void cleanup() {
        desk.reset();
        laptop.reset();
        fake.reset();
    }

    void whatIsMadeOnOneAppearsOnTheOther() {
        signInBoth();
        desk->change([](StoredState &s) {
            s.bots.append(contact(u"b2"_s, u"Yuki"_s, u"Japanese"_s));
            s.messages.append(message(u"m2"_s, u"b2"_s, u"konnichiwa"_s, 200));
            s.messages.append(message(u"m3"_s, u"b2"_s, u"genki?"_s, 210, MessageRole::assistant));
            s.lastReadAt.insert(u"b2"_s, 210);
        });
        QVERIFY(desk->upload().succeeded());

        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().bots), (QStringList{u"b1"_s, u"b2"_s}));
        QCOMPARE(ids(laptop->state().messages), (QStringList{u"m1"_s, u"m2"_s, u"m3"_s}));
        QCOMPARE(laptop->state().lastReadAt.value(u"b2"_s), 210);
        // The laptop took exactly what the service holds: it has nothing to send back.
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);
        QCOMPARE(laptop->storedState(), laptop->state());

        // The answer goes back the same way.
        laptop->change(
            [](StoredState &s) { s.messages.append(message(u"m4"_s, u"b2"_s, u"genki desu"_s, 300)); });
        QVERIFY(laptop->upload().succeeded());
        QVERIFY(desk->refresh().succeeded());
        QCOMPARE(ids(desk->state().messages), (QStringList{u"m1"_s, u"m2"_s, u"m3"_s, u"m4"_s}));
        QCOMPARE(accountPayload(desk->state()).bytes, accountPayload(laptop->state()).bytes);
    }

    void bothWriteAtOnceAndNothingIsLost() {
        signInBoth();
        desk->change([](StoredState &s) {
            s.messages.append(message(u"m-desk"_s, u"b1"_s, u"from the desk"_s, 200));
        });
        laptop->change([](StoredState &s) {
            s.messages.append(message(u"m-lap"_s, u"b1"_s, u"from the laptop"_s, 150));
        });

        // The desk's upload is accepted first; the laptop's still builds on the old stamp.
        RepositoryLog log;
        QVERIFY(desk->upload().succeeded());
        QVERIFY(laptop->upload().succeeded());

        // The laptop met a conflict: one download, a merge and one more upload.
        QCOMPARE(laptop->requests("PUT", statePath, token(*laptop)).size(), 2);
        QCOMPARE(laptop->requests("GET", statePath, token(*laptop)).size(), 1);
        QCOMPARE(desk->requests("PUT", statePath, token(*desk)).size(), 1);
        QVERIFY(log.lines.isEmpty());
        QCOMPARE(ids(laptop->state().messages), (QStringList{u"m1"_s, u"m-lap"_s, u"m-desk"_s}));

        QVERIFY(desk->refresh().succeeded());
        QCOMPARE(ids(desk->state().messages), (QStringList{u"m1"_s, u"m-lap"_s, u"m-desk"_s}));
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk->state()).bytes);
        QCOMPARE(desk->requests("PUT", statePath, token(*desk)).size(), 1);
    }

    void aContactMadeOnOneWhileTheOtherUploadsSurvivesOnBoth_data() {
        QTest::addColumn<bool>("restartFirst");
        QTest::newRow("in one run") << false;
        QTest::newRow("after the program restarts") << true;
    }
    void aContactMadeOnOneWhileTheOtherUploadsSurvivesOnBoth() {
        QFETCH(bool, restartFirst);
        signInBoth();
        // The desk makes a contact and talks to it, but has not uploaded yet (offline, asleep).
        desk->change([](StoredState &s) {
            s.bots.append(contact(u"b-new"_s, u"Marco"_s, u"Italian"_s));
            s.messages.append(message(u"m-new"_s, u"b-new"_s, u"ciao"_s, 400));
            s.lastReadAt.insert(u"b-new"_s, 400);
            s.nextNudgeAt.insert(u"b-new"_s, 9000);
        });
        // Meanwhile the laptop uploads a change of its own.
        laptop->change(
            [](StoredState &s) { s.messages.append(message(u"m-lap"_s, u"b1"_s, u"hola otra vez"_s, 300)); });
        QVERIFY(laptop->upload().succeeded());
        if (restartFirst)
            desk->restart();

        QVERIFY(desk->refresh().succeeded());
        QCOMPARE(ids(desk->state().bots), (QStringList{u"b1"_s, u"b-new"_s}));
        QCOMPARE(ids(desk->state().messages), (QStringList{u"m1"_s, u"m-lap"_s, u"m-new"_s}));
        QCOMPARE(desk->state().lastReadAt.value(u"b-new"_s), 400);
        QCOMPARE(desk->state().nextNudgeAt.value(u"b-new"_s), 9000);
        QCOMPARE(desk->storedState(), desk->state());

        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().bots), (QStringList{u"b1"_s, u"b-new"_s}));
        QCOMPARE(ids(laptop->state().messages), (QStringList{u"m1"_s, u"m-lap"_s, u"m-new"_s}));
        // The nudge schedule belongs to the desk alone.
        QVERIFY(!laptop->state().nextNudgeAt.contains(u"b-new"_s));
    }

    void aContactDeletedOnOneDisappearsOnTheOther() {
        signInBoth();
        laptop->change([](StoredState &s) {
            s.lastReadAt.insert(u"b1"_s, 100);
            s.nextNudgeAt.insert(u"b1"_s, 5000);
        });
        desk->change([](StoredState &s) {
            s.bots.clear();
            s.messages.clear();
        });
        QVERIFY(desk->upload().succeeded());

        QVERIFY(laptop->refresh().succeeded());
        QVERIFY(laptop->state().bots.isEmpty());
        QVERIFY(laptop->state().messages.isEmpty());
        QVERIFY(laptop->state().lastReadAt.isEmpty());
        QVERIFY(laptop->state().nextNudgeAt.isEmpty());
        // A read mark that changed on the laptop alone does not bring the contact back.
        QCOMPARE(fake->requests("PUT", statePath).size(), 1);
        QVERIFY(!fake->stateBytes(anaEmail)->contains("b1"));
    }

    void signingOutOnOneLeavesTheOtherAndTheServiceAlone() {
        signInBoth();
        desk->change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"adiós"_s, 500)); });
        QVERIFY(desk->signOut().succeeded());
        QVERIFY(desk->state().bots.isEmpty());

        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().messages), (QStringList{u"m1"_s, u"m2"_s}));

        // Signing in again on the desk brings the account's state back.
        QVERIFY(desk->signIn(u"R-ana"_s).succeeded());
        QCOMPARE(accountPayload(desk->state()).bytes, accountPayload(laptop->state()).bytes);
    }
};

QTEST_GUILESS_MAIN(TestTwoComputers)
#include "tst_twocomputers.moc"
