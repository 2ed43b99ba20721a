// One account on two computers: two repositories, each with its own state file, session file and credential
// store, against one fake service. What the user makes on one appears on the other, and nothing made on
// either is lost when both write.
#include "ModelJson.h"
#include "StatePayload.h"
#include "SyncComputer.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <mutex>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace SyncFixtures;

Q_DECLARE_METATYPE(StateDisk::Mode)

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

    // The desk ended cleanly and started again: its file is its own, and its first refresh asks the
    // service only for what changed since the last stamp.
    void aCleanRestartAsksOnlyForWhatChanged() {
        desk->restart();
        fake->server().clearRequests();
        QVERIFY(desk->refresh().succeeded());
        const QList<FakeService::Request> again = desk->requests("GET", statePath, token(*desk));
        QCOMPARE(again.size(), 1);
        QCOMPARE(again.first().query.queryItemValue(u"since"_s), QString::number(fake->stateStamp(anaEmail)));
    }

    // Damages the desk's state file as a full disk or a bad copy would (cut in half) or deletes it, and
    // returns what is left of it.
    QByteArray damageStateFile(const QString &damage) {
        desk->repository->flush();
        QFile file(desk->statePath());
        if (damage == u"deleted"_s) {
            [&] { QVERIFY(file.remove()); }();
            return {};
        }
        [&] { QVERIFY(file.open(QIODevice::ReadWrite)); }();
        const QByteArray kept = file.readAll().left(file.size() / 2);
        file.resize(kept.size());
        return kept;
    }

    // Ends the desk, keeps its state file in a folder of its own behind a link ("synced"), and starts
    // it again with that folder away ("synced-away"), as a disk mounted late; returns both paths.
    std::pair<QString, QString> restartWithTheStateFileBehindALinkAway() {
        const QDir folder = QFileInfo(desk->statePath()).dir();
        const QString synced = folder.filePath(u"synced"_s);
        const QString away = folder.filePath(u"synced-away"_s);
        desk->restart([&] {
            QVERIFY(folder.mkdir(u"synced"_s));
            QVERIFY(QFile::rename(desk->statePath(), synced + u"/state.json"_s));
            QVERIFY(QFile::link(u"synced/state.json"_s, desk->statePath()));
            QVERIFY(QFile::rename(synced, away));
        });
        return {synced, away};
    }

    [[nodiscard]] QStringList setAsideFiles(const SyncComputer &computer) const {
        return QFileInfo(computer.statePath()).dir().entryList({u"state-before-sync-*"_s}, QDir::Files);
    }

    // Writes over the file in place, as a copy put back by hand does.
    static void writeBytes(const QString &path, const QByteArray &bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    // The session file as an earlier version wrote it, without the records of state files.
    [[nodiscard]] static QByteArray withoutStateFileFingerprints(const QByteArray &json) {
        QJsonObject object = QJsonDocument::fromJson(json).object();
        const qsizetype before = object.size();
        object.remove(u"stateFiles"_s);
        [&] { QVERIFY(object.size() < before); }();
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }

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

    // --- a state file that this computer did not write last -------------------------------------------

    void aStateFileFromElsewhereLosesNothingOfTheAccount_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("held"); // the messages the service holds afterwards
        QTest::addColumn<bool>("wholeDownload");
        const QStringList account{u"m1"_s, u"m2"_s};
        QTest::newRow("an older copy") << u"older"_s << account << true;
        QTest::newRow("a copy from another computer of the same account")
            << u"laptop"_s << QStringList{u"m1"_s, u"m2"_s, u"m3"_s} << true;
        QTest::newRow("the file last written") << u"own"_s << account << false;
        QTest::newRow("the file last written, a session file of an earlier version")
            << u"own, old session"_s << account << true;
    }
    void aStateFileFromElsewhereLosesNothingOfTheAccount() {
        QFETCH(QString, file);
        QFETCH(QStringList, held);
        QFETCH(bool, wholeDownload);
        signInBoth();
        // The desk's file as a backup would have kept it, and the laptop's with a message not sent yet.
        desk->repository->flush();
        const QByteArray older = fileBytes(desk->statePath());
        laptop->change(
            [](StoredState &s) { s.messages.append(message(u"m3"_s, u"b1"_s, u"del portátil"_s, 300)); });
        laptop->repository->flush();
        const QByteArray laptopFile = fileBytes(laptop->statePath());
        // The account moves on from the desk.
        desk->change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"¿y tú?"_s, 200)); });
        QVERIFY(desk->upload().succeeded());
        const qint64 stamp = fake->stateStamp(anaEmail);

        desk->restart([&] {
            if (file == u"older"_s)
                writeBytes(desk->statePath(), older);
            else if (file == u"laptop"_s)
                writeBytes(desk->statePath(), laptopFile);
            else if (file == u"own, old session"_s)
                writeBytes(desk->sessionPath(), withoutStateFileFingerprints(fileBytes(desk->sessionPath())));
        });
        fake->server().clearRequests();
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded()); // the debounced upload at start

        // The service lost nothing it held and took what only the file had; the desk holds the same.
        const StoredState service = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        QCOMPARE(ids(service.messages), held);
        QCOMPARE(ids(desk->state().messages), held);
        QCOMPARE(accountPayload(desk->state()).bytes, *fake->stateBytes(anaEmail));
        QCOMPARE(desk->storedState(), desk->state());

        // A file from elsewhere: the whole state came down before anything went up.
        const QList<FakeService::Request> downloads = desk->requests("GET", statePath, token(*desk));
        QVERIFY(!downloads.isEmpty());
        QCOMPARE(downloads.first().query.queryItemValue(u"since"_s),
                 wholeDownload ? u"0"_s : QString::number(stamp));
        if (!wholeDownload)
            QVERIFY(fake->requests("PUT", statePath).isEmpty());

        // From now on the file is the desk's own: the next start costs no whole download.
        aCleanRestartAsksOnlyForWhatChanged();
    }

    // --- the program ended at any moment ------------------------------------------------------------------

    void whatTheServiceHeldSurvivesAnEndAtAnyMoment_data() {
        QTest::addColumn<bool>("merge");    // the desk merges what the laptop made, or uploads its own
        QTest::addColumn<StateDisk::Mode>("disk"); // what becomes of the desk's write of it
        QTest::newRow("a write refused, ended without its stop, after an upload") << false << StateDisk::Mode::refuse;
        QTest::newRow("killed after an upload before its write lands") << false << StateDisk::Mode::hold;
        QTest::newRow("killed after a merge before its write lands") << true << StateDisk::Mode::hold;
        QTest::newRow("a write refused, killed after a merge") << true << StateDisk::Mode::refuse;
    }
    void whatTheServiceHeldSurvivesAnEndAtAnyMoment() {
        QFETCH(bool, merge);
        QFETCH(StateDisk::Mode, disk);
        signInBoth();
        // The desk's file is its own, as a clean end leaves it: the session vouches for it.
        desk->restart();
        QVERIFY(desk->session->vouchesForStateFile(StateStore::fingerprintOf(fileBytes(desk->statePath()))));
        const qint64 heldByTheFile = fake->stateStamp(anaEmail);
        const QStringList account = merge ? QStringList{u"m1"_s, u"m2"_s, u"m3"_s} : QStringList{u"m1"_s, u"m2"_s};
        const QStringList contacts = merge ? QStringList{u"b1"_s, u"b2"_s} : QStringList{u"b1"_s};

        desk->disk->set(disk);
        if (merge) {
            // A contact made on the laptop comes to the desk with a refresh.
            laptop->change([](StoredState &s) {
                s.bots.append(contact(u"b2"_s, u"Yuki"_s, u"Japanese"_s));
                s.messages.append(message(u"m2"_s, u"b2"_s, u"konnichiwa"_s, 200));
                s.messages.append(message(u"m3"_s, u"b2"_s, u"genki?"_s, 210, MessageRole::assistant));
            });
            QVERIFY(laptop->upload().succeeded());
            QVERIFY(desk->refresh().succeeded());
        } else {
            // A message sent on the desk reaches the account.
            desk->change([](StoredState &s) { s.messages.append(message(u"m2"_s, u"b1"_s, u"¿y tú?"_s, 200)); });
            QVERIFY(desk->upload().succeeded());
        }
        QCOMPARE(ids(desk->state().messages), account);
        QCOMPARE(ids(decodeStoredState(*fake->stateBytes(anaEmail)).value().messages), account);
        if (disk == StateDisk::Mode::hold)
            QVERIFY(QTest::qWaitFor([&] { return desk->disk->holding(); }));

        // The program dies with its state file one step behind the account.
        desk->kill();
        QCOMPARE(ids(StateStore(desk->statePath()).load().messages), QStringList{u"m1"_s});
        fake->server().clearRequests();
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded()); // the debounced upload at start

        // The account lost nothing: what changed since the marks the older file holds was merged into it.
        const StoredState service = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        QCOMPARE(ids(service.messages), account);
        QCOMPARE(ids(service.bots), contacts);
        const QList<FakeService::Request> downloads = desk->requests("GET", statePath, token(*desk));
        QVERIFY(!downloads.isEmpty());
        QCOMPARE(downloads.first().query.queryItemValue(u"since"_s), QString::number(heldByTheFile));
        // The desk has it all again, in memory and on disk, and so has the laptop.
        QCOMPARE(ids(desk->state().messages), account);
        QCOMPARE(ids(desk->state().bots), contacts);
        QCOMPARE(desk->storedState(), desk->state());
        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().messages), account);
        QCOMPARE(ids(laptop->state().bots), contacts);

        // From now on the file is the desk's own again.
        aCleanRestartAsksOnlyForWhatChanged();
    }

    // --- a damaged or missing state file ---------------------------------------------------------------

    void aLostStateFileIsRestoredFromTheAccount_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("uploadFirst");
        QTest::addColumn<bool>("unreachableAtStart");
        for (const QString &damage : {u"truncated"_s, u"deleted"_s}) {
            QTest::addRow("%s", qPrintable(damage)) << damage << false << false;
            QTest::addRow("%s, the upload at start runs first", qPrintable(damage))
                << damage << true << false;
            QTest::addRow("%s, service unreachable at start", qPrintable(damage)) << damage << true << true;
        }
    }
    void aLostStateFileIsRestoredFromTheAccount() {
        QFETCH(QString, damage);
        QFETCH(bool, uploadFirst);
        QFETCH(bool, unreachableAtStart);
        signInBoth();
        desk->change([](StoredState &s) {
            s.messages.append(message(u"m2"_s, u"b1"_s, u"¿qué tal?"_s, 200, MessageRole::assistant));
            s.lastReadAt.insert(u"b1"_s, 200);
        });
        QVERIFY(desk->upload().succeeded());
        const StoredState before = desk->state();
        const QByteArray held = *fake->stateBytes(anaEmail);
        const qint64 stamp = fake->stateStamp(anaEmail);
        const QString deskToken = token(*desk);

        const QByteArray damaged = damageStateFile(damage);
        fake->server().clearRequests();
        if (unreachableAtStart)
            fake->server().stopListening();
        desk->restart();

        // The damaged file is kept as it was; the session stays signed in but its marks are gone.
        const QStringList aside = setAsideFiles(*desk);
        if (damage == u"deleted"_s) {
            QVERIFY(aside.isEmpty());
        } else {
            QCOMPARE(aside.size(), 1);
            QFile kept(QFileInfo(desk->statePath()).dir().filePath(aside.first()));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), damaged);
        }
        QVERIFY(desk->state().bots.isEmpty());
        const SessionStore onDisk(desk->sessionPath(), desk->credentials);
        for (const SessionStore *session : QList<const SessionStore *>{desk->session.get(), &onDisk}) {
            QCOMPARE(session->syncedAt(), 0);
            QVERIFY(!session->syncedFingerprint());
            // The contacts the service held stay known as its own.
            QCOMPARE(session->syncedContactIds(), QSet<QString>{u"b1"_s});
            QCOMPARE(session->token(), deskToken);
            QCOMPARE(session->owner(), anaEmail);
            QCOMPARE(session->account()->email, anaEmail);
        }

        // The debounced upload at start, and a refresh, while the service is unreachable: nothing goes out.
        if (uploadFirst)
            QVERIFY(desk->upload().succeeded());
        if (unreachableAtStart) {
            QVERIFY(desk->refresh().succeeded());
            QVERIFY(desk->state().bots.isEmpty());
            QVERIFY(fake->server().resumeListening());
        }
        QVERIFY(desk->refresh().succeeded());

        // The first request that reached the service fetched the whole state, and nothing was sent.
        const QList<FakeService::Request> downloads = desk->requests("GET", statePath, deskToken);
        QVERIFY(!downloads.isEmpty());
        QCOMPARE(downloads.first().query.queryItemValue(u"since"_s), u"0"_s);
        QVERIFY(fake->requests("PUT", statePath).isEmpty());
        QCOMPARE(fake->stateBytes(anaEmail), held);
        QCOMPARE(fake->stateStamp(anaEmail), stamp);

        // The conversations are back here, in memory and in a new state file.
        QCOMPARE(ids(desk->state().bots), QStringList{u"b1"_s});
        QCOMPARE(ids(desk->state().messages), (QStringList{u"m1"_s, u"m2"_s}));
        QCOMPARE(desk->state().profile, before.profile);
        QCOMPARE(accountPayload(desk->state()).bytes, accountPayload(before).bytes);
        QCOMPARE(desk->storedState(), desk->state());
        QCOMPARE(desk->session->syncedAt(), stamp);
        QCOMPARE(desk->session->syncedFingerprint(), accountPayload(before).fingerprint);

        // The other computer lost nothing either.
        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().messages), (QStringList{u"m1"_s, u"m2"_s}));
        QCOMPARE(accountPayload(laptop->state()).bytes, held);
    }

    void onboardingTypedBeforeTheRestoreLosesNothingOfTheAccount_data() {
        QTest::addColumn<bool>("unreachable");
        QTest::newRow("while the first download is under way") << false;
        QTest::newRow("while the service cannot be reached") << true;
    }
    void onboardingTypedBeforeTheRestoreLosesNothingOfTheAccount() {
        QFETCH(bool, unreachable);
        signInBoth();
        const StoredState before = desk->state();
        damageStateFile(u"truncated"_s);
        desk->restart();
        // The damaged computer shows onboarding, and the user goes through it.
        QVERIFY(!desk->state().profile.setupCompleted);
        const auto onboard = [&] {
            desk->repository->completeOnboarding(u"Ana María"_s, u"English"_s, {u"Italian"_s}, {u"music"_s});
            QVERIFY(desk->state().profile.setupCompleted);
        };

        if (unreachable) {
            fake->server().stopListening();
            onboard();
            QVERIFY(desk->upload().succeeded()); // the debounced upload of the onboarding
            QVERIFY(desk->refresh().succeeded());
            QVERIFY(fake->server().resumeListening());
            QVERIFY(fake->requests("PUT", statePath).isEmpty());
            QVERIFY(desk->refresh().succeeded());
        } else {
            fake->delayNext("GET", statePath, 300ms);
            const auto refreshing = startTask(desk->repository->refresh());
            QVERIFY(QTest::qWaitFor([&] { return !fake->requests("GET", statePath).isEmpty(); }));
            onboard();
            QVERIFY(QTest::qWaitFor([&] { return refreshing->finished; }));
            QVERIFY(refreshing->succeeded());
        }

        // The whole state was fetched before anything was sent, and one upload followed.
        QStringList order;
        for (const FakeService::Request &request : fake->requests()) {
            if (request.path == statePath)
                order.append(QString::fromLatin1(request.method) + u' ' + request.query.toString());
        }
        QCOMPARE(order.first(), u"GET since=0"_s);
        QCOMPARE(order.filter(u"PUT"_s).size(), 1);

        // The account's profile wins; its contact and conversation are back, the new contact follows them.
        QCOMPARE(desk->state().profile.displayName, before.profile.displayName);
        QVERIFY(desk->state().profile.setupCompleted);
        const QStringList bots = ids(desk->state().bots);
        QCOMPARE(bots.size(), 2);
        QCOMPARE(bots.first(), u"b1"_s);
        QCOMPARE(ids(desk->state().messages), QStringList{u"m1"_s});
        // The service holds that too, and so does the other computer.
        QCOMPARE(fake->stateBytes(anaEmail), accountPayload(desk->state()).bytes);
        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().bots), bots);
        QCOMPARE(ids(laptop->state().messages), QStringList{u"m1"_s});
        QCOMPARE(laptop->state().profile.displayName, before.profile.displayName);
    }

    // --- edits, deletions and sign-outs that reached the disk, and a program that dies ----------------

    // Both computers hold contacts b1 and b2 with a message each, and the desk's file is its own.
    void signInBothWithTwoContacts() {
        signInBoth();
        desk->change([](StoredState &s) {
            s.bots.append(contact(u"b2"_s, u"Yuki"_s, u"Japanese"_s));
            s.messages.append(message(u"m2"_s, u"b2"_s, u"konnichiwa"_s, 200));
        });
        QVERIFY(desk->upload().succeeded());
        QVERIFY(laptop->refresh().succeeded());
        QCOMPARE(ids(laptop->state().bots), (QStringList{u"b1"_s, u"b2"_s}));
        desk->restart();
        fake->server().clearRequests();
    }

    void anEditOnDiskSurvivesAKillBeforeTheSessionNotesIt_data() {
        QTest::addColumn<QString>("edit");
        QTest::newRow("a contact renamed") << u"rename"_s;
        QTest::newRow("a contact deleted") << u"delete"_s;
        QTest::newRow("the profile name changed") << u"profile"_s;
    }
    void anEditOnDiskSurvivesAKillBeforeTheSessionNotesIt() {
        QFETCH(QString, edit);
        signInBothWithTwoContacts();
        if (edit == u"rename"_s) {
            BotProfile yuki = *desk->state().bot(u"b2"_s);
            yuki.displayName = u"Yuki-chan"_s;
            desk->repository->saveBot(yuki);
        } else if (edit == u"delete"_s) {
            desk->repository->deleteBot(u"b2"_s);
        } else {
            desk->repository->saveProfile([](UserProfile &profile) { profile.displayName = u"Ana María"_s; });
        }
        const auto holdsTheEdit = [&](const StoredState &state) {
            if (edit == u"rename"_s)
                return state.bot(u"b2"_s) && state.bot(u"b2"_s)->displayName == u"Yuki-chan"_s;
            if (edit == u"delete"_s)
                return !state.bot(u"b2"_s) && ids(state.messages) == QStringList{u"m1"_s};
            return state.profile.displayName == u"Ana María"_s;
        };
        // The edit's write lands, and the program dies before it handles anything else.
        QVERIFY(desk->store->flush());
        QVERIFY(holdsTheEdit(StateStore(desk->statePath()).load()));
        desk->kill();

        // The edit holds on this computer, reaches the service, and the other computer.
        QVERIFY(holdsTheEdit(desk->state()));
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded());
        QVERIFY(holdsTheEdit(desk->state()));
        QVERIFY(holdsTheEdit(decodeStoredState(*fake->stateBytes(anaEmail)).value()));
        QVERIFY(laptop->refresh().succeeded());
        QVERIFY(holdsTheEdit(laptop->state()));
        // The file was the desk's own: only what changed since its marks came down.
        const QList<FakeService::Request> downloads = desk->requests("GET", statePath, token(*desk));
        QVERIFY(!downloads.isEmpty());
        QVERIFY(downloads.first().query.queryItemValue(u"since"_s) != u"0"_s);
        aCleanRestartAsksOnlyForWhatChanged();
    }

    // --- an edit here merged with what the other computer uploaded before it ---------------------------

    // The desk makes one of three edits: contact b2 renamed, contact b2 deleted (with its conversation), the
    // profile's name changed.
    static void editOnTheDesk(SyncComputer &desk, const QString &edit) {
        if (edit == u"rename"_s) {
            BotProfile yuki = *desk.state().bot(u"b2"_s);
            yuki.displayName = u"Yuki-chan"_s;
            desk.repository->saveBot(yuki);
        } else if (edit == u"delete"_s) {
            desk.repository->deleteBot(u"b2"_s);
        } else {
            desk.repository->saveProfile([](UserProfile &profile) { profile.displayName = u"Ana María"_s; });
        }
    }
    static bool holdsTheDesksEdit(const StoredState &state, const QString &edit) {
        if (edit == u"rename"_s)
            return state.bot(u"b2"_s) && state.bot(u"b2"_s)->displayName == u"Yuki-chan"_s;
        if (edit == u"delete"_s)
            return !state.bot(u"b2"_s) && !state.lastReadAt.contains(u"b2"_s) &&
                   std::none_of(state.messages.cbegin(), state.messages.cend(),
                                [](const ChatMessage &m) { return m.botId == u"b2"_s; });
        return state.profile.displayName == u"Ana María"_s;
    }

    void anEditSurvivesAnUploadOfTheOtherComputerThatDidNotTouchIt_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("way");
        for (const QString &edit : {u"rename"_s, u"delete"_s, u"profile"_s}) {
            const QByteArray name = edit == u"rename"_s   ? "a contact renamed"
                                    : edit == u"delete"_s ? "a contact deleted"
                                                          : "the profile name changed";
            QTest::newRow(QByteArray(name + ", the next synchronisation").constData()) << edit << u"refresh"_s;
            QTest::newRow(QByteArray(name + ", its upload refused as a conflict").constData()) << edit << u"conflict"_s;
            QTest::newRow(QByteArray(name + ", killed before its upload").constData()) << edit << u"killed"_s;
        }
    }
    // The laptop opens a chat, which uploads its read mark and nothing else; the desk, one upload behind,
    // then makes an edit. The laptop touched nothing the edit touched, so the edit holds everywhere, and so
    // does the laptop's read mark.
    void anEditSurvivesAnUploadOfTheOtherComputerThatDidNotTouchIt() {
        QFETCH(QString, edit);
        QFETCH(QString, way);
        signInBothWithTwoContacts();
        laptop->repository->openConversation(u"b1"_s);
        const qint64 readOnTheLaptop = laptop->state().lastReadAt.value(u"b1"_s);
        QVERIFY(readOnTheLaptop > 0);
        QVERIFY(laptop->upload().succeeded());

        editOnTheDesk(*desk, edit);
        QVERIFY(holdsTheDesksEdit(desk->state(), edit));
        if (way == u"refresh"_s) {
            QVERIFY(desk->refresh().succeeded());
        } else if (way == u"conflict"_s) {
            QVERIFY(desk->upload().succeeded());
            QVERIFY(holdsTheDesksEdit(desk->state(), edit));
            QCOMPARE(desk->requests("PUT", statePath, token(*desk)).size(), 2); // refused, then taken
        } else {
            QVERIFY(desk->store->flush());
            desk->kill();
            QVERIFY(holdsTheDesksEdit(desk->state(), edit));
            QVERIFY(desk->refresh().succeeded());
        }
        QVERIFY(desk->upload().succeeded());

        QVERIFY(holdsTheDesksEdit(desk->state(), edit));
        QVERIFY(holdsTheDesksEdit(desk->storedState(), edit));
        const StoredState held = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        QVERIFY(holdsTheDesksEdit(held, edit));
        QCOMPARE(held.lastReadAt.value(u"b1"_s), readOnTheLaptop);
        QVERIFY(laptop->refresh().succeeded());
        QVERIFY(holdsTheDesksEdit(laptop->state(), edit));
        QCOMPARE(accountPayload(laptop->state()).bytes, accountPayload(desk->state()).bytes);
        // The practised languages follow the contacts that remain.
        if (edit == u"delete"_s)
            QCOMPARE(desk->state().profile.languages, QList<LanguageSettings>{LanguageSettings(u"Spanish"_s)});
    }

    // Where the laptop changed the same thing first, the laptop's version wins on both computers; a
    // contact the laptop deleted stays deleted, though the desk changed it.
    void whereBothChangedTheSameThingTheOtherComputersVersionWins_data() {
        QTest::addColumn<QString>("there");
        QTest::newRow("both renamed the contact") << u"rename"_s;
        QTest::newRow("the laptop deleted the contact the desk renamed") << u"delete"_s;
    }
    void whereBothChangedTheSameThingTheOtherComputersVersionWins() {
        QFETCH(QString, there);
        signInBothWithTwoContacts();
        if (there == u"rename"_s) {
            BotProfile yuki = *laptop->state().bot(u"b2"_s);
            yuki.displayName = u"Yukiko"_s;
            laptop->repository->saveBot(yuki);
        } else {
            laptop->repository->deleteBot(u"b2"_s);
        }
        QVERIFY(laptop->upload().succeeded());
        editOnTheDesk(*desk, u"rename"_s);
        QVERIFY(desk->upload().succeeded());
        QVERIFY(laptop->refresh().succeeded());
        for (const StoredState &state : {desk->state(), laptop->state(),
                                         decodeStoredState(*fake->stateBytes(anaEmail)).value()}) {
            if (there == u"rename"_s)
                QCOMPARE(state.bot(u"b2"_s)->displayName, u"Yukiko"_s);
            else
                QVERIFY(!state.bot(u"b2"_s));
        }
    }

    // --- this computer's own upload, whose answer it never wrote down ------------------------------------

    // The desk renames Yuki and uploads; the service stores the upload, but the desk never writes its
    // answer down: the line drops the answer, or the program is killed between the answer and its
    // session write (it starts again from its files as they were when the service stored the upload).
    // Before the next synchronisation the user renames Yuki again, deletes her, or a reply of hers
    // remembers a fact. That holds on every computer: the service's copy of the first rename is the
    // desk's own, not the other computer's change.
    void anEditAfterAnUploadWhoseAnswerNeverCameHolds_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("edit");
        const QList<std::pair<QString, const char *>> ways{{u"lost"_s, "the answer lost"},
                                                           {u"killed"_s, "killed before the answer was written down"}};
        const QList<std::pair<QString, const char *>> edits{{u"rename"_s, "renamed again"},
                                                            {u"delete"_s, "deleted"},
                                                            {u"fact"_s, "a reply remembers a fact"}};
        for (const auto &[way, wayName] : ways) {
            for (const auto &[edit, editName] : edits)
                QTest::addRow("%s, %s", wayName, editName) << way << edit;
        }
    }
    void anEditAfterAnUploadWhoseAnswerNeverCameHolds() {
        QFETCH(QString, way);
        QFETCH(QString, edit);
        signInBothWithTwoContacts();
        BotProfile yuki = *desk->state().bot(u"b2"_s);
        yuki.displayName = u"Yuki-chan"_s;
        desk->repository->saveBot(yuki);
        QVERIFY(desk->repository->flush());

        // The files as the disk holds them when the service has stored the upload.
        std::optional<QByteArray> stateThen;
        std::optional<QByteArray> sessionThen;
        const QString sessionFile = QFileInfo(desk->statePath()).dir().filePath(u"session.json"_s);
        QMetaObject::Connection snapshot;
        if (way == u"lost"_s) {
            fake->loseNextAnswer("PUT", statePath);
        } else {
            snapshot = connect(&fake->server(), &TestHttpServer::requestReceived, this, [&] {
                if (!stateThen && fake->server().requests().constLast().method == "PUT") {
                    stateThen = fileBytes(desk->statePath());
                    sessionThen = fileBytes(sessionFile);
                }
            });
        }
        QVERIFY(desk->upload().succeeded());
        disconnect(snapshot);
        const StoredState stored = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        QCOMPARE(stored.bot(u"b2"_s)->displayName, u"Yuki-chan"_s);
        if (way == u"killed"_s) {
            QVERIFY(stateThen && sessionThen);
            desk->killAt(stateThen, sessionThen);
            QCOMPARE(desk->state().bot(u"b2"_s)->displayName, u"Yuki-chan"_s);
        }
        // The desk's marks are still those of the state before the upload.
        QVERIFY(desk->session->syncedAt() != fake->stateStamp(anaEmail));

        const QString fact = u"Likes green tea"_s;
        if (edit == u"rename"_s) {
            yuki = *desk->state().bot(u"b2"_s);
            yuki.displayName = u"Yukiko"_s;
            desk->repository->saveBot(yuki);
        } else if (edit == u"delete"_s) {
            desk->repository->deleteBot(u"b2"_s);
        } else {
            fake->queueReplyTexts({uR"({"message":"¡Qué rico!","remember":"Likes green tea"})"_s});
            desk->repository->send(u"b2"_s, u"Me encanta el té verde"_s);
            QVERIFY(QTest::qWaitFor([&] { return desk->state().bot(u"b2"_s)->memories.contains(fact); }));
        }
        const auto holds = [&](const StoredState &state) {
            const std::optional<BotProfile> b2 = state.bot(u"b2"_s);
            const bool conversation = std::any_of(state.messages.cbegin(), state.messages.cend(),
                                                  [](const ChatMessage &m) { return m.botId == u"b2"_s; });
            if (edit == u"rename"_s)
                return b2 && b2->displayName == u"Yukiko"_s;
            if (edit == u"delete"_s)
                return !b2 && !conversation;
            return b2 && b2->displayName == u"Yuki-chan"_s && b2->memories.contains(fact) &&
                   std::any_of(state.messages.cbegin(), state.messages.cend(),
                               [](const ChatMessage &m) { return m.text == u"¡Qué rico!"_s; });
        };
        const auto describe = [](const StoredState &state) {
            const std::optional<BotProfile> b2 = state.bot(u"b2"_s);
            return b2 ? b2->displayName + u" "_s + b2->memories.join(u", "_s) : u"no b2"_s;
        };
        QVERIFY(holds(desk->state()));

        // The next synchronisation: the upload that the edit brings (refused as a conflict first), or a
        // refresh at the start.
        if (way == u"lost"_s) {
            QVERIFY(desk->upload().succeeded());
        } else {
            QVERIFY(desk->refresh().succeeded());
            QVERIFY(desk->upload().succeeded());
        }
        QVERIFY2(holds(desk->state()), qPrintable(describe(desk->state())));
        QVERIFY2(holds(desk->storedState()), qPrintable(describe(desk->storedState())));
        const StoredState service = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        QVERIFY2(holds(service), qPrintable(describe(service)));
        QVERIFY(laptop->refresh().succeeded());
        QVERIFY2(holds(laptop->state()), qPrintable(describe(laptop->state())));
        QCOMPARE(accountPayload(laptop->state()).bytes, accountPayload(desk->state()).bytes);
    }

    // --- the states sent, while uploads fail ---------------------------------------------------------------

    // Each upload's state is listed as sent before it goes; one that never arrived, or that the service
    // refused, leaves the list again, so that a computer offline for days does not carry every state it
    // tried in its session file. One whose fate is unknown (a service error, a line that closed after the
    // request went out) stays: the service may hold it.
    void theStatesSentKeepOnlyUploadsTheServiceMayHold_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("kept");
        QTest::newRow("the service unreachable") << u"unreachable"_s << 0;
        QTest::newRow("answered 400") << u"400"_s << 0;
        QTest::newRow("answered 503") << u"503"_s << 3;
        QTest::newRow("closed after the request") << u"drops"_s << 3;
    }
    void theStatesSentKeepOnlyUploadsTheServiceMayHold() {
        QFETCH(QString, failure);
        QFETCH(int, kept);
        signInBothWithTwoContacts();
        if (failure == u"unreachable"_s) {
            fake->server().stopListening();
        } else {
            TestHttpServer::Answer answer;
            if (failure == u"drops"_s)
                answer.drops = true;
            else
                answer.status = failure.toInt();
            fake->server().script("PUT", statePath, QList<TestHttpServer::Answer>(6, answer));
        }
        for (const QString &name : {u"Yuki-chan"_s, u"Yukiko"_s, u"Yuki-san"_s}) {
            BotProfile yuki = *desk->state().bot(u"b2"_s);
            yuki.displayName = name;
            desk->repository->saveBot(yuki);
            QVERIFY(desk->upload().succeeded());
        }
        QCOMPARE(decodeStoredState(*fake->stateBytes(anaEmail)).value().bot(u"b2"_s)->displayName, u"Yuki"_s);
        QCOMPARE(desk->session->sentSinceMarks().size(), kept);
        desk->session->flush();
        const SessionStore onDisk(desk->sessionPath(), desk->credentials);
        QCOMPARE(onDisk.sentSinceMarks(), desk->session->sentSinceMarks());
    }

    // A service that answers every upload with an error for a long while: the states whose fate is
    // unknown stop at a bound. The upload that finds the list full asks the service first, which still
    // holds the state of the marks: none of them took, and the list starts again.
    void theStatesSentWhoseFateIsUnknownStopAtABound() {
        signInBothWithTwoContacts();
        TestHttpServer::Answer unavailable;
        unavailable.status = 503;
        fake->server().script("PUT", statePath, QList<TestHttpServer::Answer>(40, unavailable));
        fake->server().clearRequests();
        qsizetype most = 0;
        for (int i = 0; i < 24; ++i) {
            BotProfile yuki = *desk->state().bot(u"b2"_s);
            yuki.displayName = u"Yuki %1"_s.arg(i);
            desk->repository->saveBot(yuki);
            QVERIFY(desk->upload().succeeded());
            most = std::max(most, desk->session->sentSinceMarks().size());
        }
        QCOMPARE(most, 16);
        QVERIFY(desk->session->sentSinceMarks().size() < 16);
        QCOMPARE(fake->requests("GET", statePath).size(), 1);
        QCOMPARE(decodeStoredState(*fake->stateBytes(anaEmail)).value().bot(u"b2"_s)->displayName, u"Yuki"_s);
    }

    // --- a conversation that grew on one computer while the other deleted its contact -------------------

    // One computer writes to Yuki and gets her reply; the other, not synchronised since, deletes her. No
    // message is lost: she comes back with her whole conversation on every computer, whichever of the two
    // deleted her.
    void aConversationThatGrewOnOneComputerKeepsItsContact_data() {
        QTest::addColumn<bool>("deletedOnTheDesk");
        QTest::newRow("deleted on the desk, written to on the laptop") << true;
        QTest::newRow("deleted on the laptop, written to on the desk") << false;
    }
    void aConversationThatGrewOnOneComputerKeepsItsContact() {
        QFETCH(bool, deletedOnTheDesk);
        signInBothWithTwoContacts();
        SyncComputer &writer = deletedOnTheDesk ? *laptop : *desk;
        SyncComputer &deleter = deletedOnTheDesk ? *desk : *laptop;
        const auto conversation = [](const StoredState &state) {
            QStringList texts;
            for (const ChatMessage &m : state.messages) {
                if (m.botId == u"b2"_s)
                    texts.append(m.text);
            }
            return texts;
        };
        fake->queueReplyTexts({uR"({"message":"¡Sí, aquí estoy!"})"_s});
        const auto write = [&] {
            writer.repository->send(u"b2"_s, u"¿Sigues ahí?"_s);
            QVERIFY(QTest::qWaitFor([&] { return conversation(writer.state()).size() == 3; }));
        };
        // The laptop goes first, and uploads; the desk has not downloaded since when it acts.
        if (deletedOnTheDesk) {
            write();
            QVERIFY(laptop->upload().succeeded());
            desk->repository->deleteBot(u"b2"_s);
        } else {
            laptop->repository->deleteBot(u"b2"_s);
            QVERIFY(laptop->upload().succeeded());
            write();
        }
        QVERIFY(!deleter.state().bot(u"b2"_s));
        const QStringList whole{u"konnichiwa"_s, u"¿Sigues ahí?"_s, u"¡Sí, aquí estoy!"_s};
        QCOMPARE(conversation(writer.state()), whole);

        // The desk's upload is refused as a conflict: it merges the laptop's state and uploads again.
        QVERIFY(desk->upload().succeeded());
        QVERIFY(laptop->refresh().succeeded());
        const StoredState service = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        for (const StoredState &state : {desk->state(), desk->storedState(), service, laptop->state()}) {
            QVERIFY(state.bot(u"b2"_s));
            QCOMPARE(conversation(state), whole);
            QCOMPARE(ids(state.bots), (QStringList{u"b1"_s, u"b2"_s}));
        }
        QCOMPARE(accountPayload(laptop->state()).bytes, accountPayload(desk->state()).bytes);
    }

    // --- a merge that lands with its marks ---------------------------------------------------------------

    // The desk takes in a contact made on the laptop, and the program is killed right after the merged
    // state file lands, with the session file as it was at that moment. The new contact is the account's,
    // not one made on the desk: deleted on the desk before the next download, it stays deleted everywhere.
    void aMergedStateFileLandsWithItsMarks() {
        signInBothWithTwoContacts();
        laptop->change([](StoredState &s) {
            s.bots.append(contact(u"b3"_s, u"Marco"_s, u"Italian"_s));
            s.messages.append(message(u"m3"_s, u"b3"_s, u"ciao"_s, 300));
        });
        QVERIFY(laptop->upload().succeeded());

        const QString sessionFile = QFileInfo(desk->statePath()).dir().filePath(u"session.json"_s);
        std::mutex mutex;
        std::optional<QByteArray> sessionAtLanding;
        desk->disk->beforeWrite = [&](const QByteArray &bytes) {
            std::lock_guard lock(mutex);
            if (!sessionAtLanding && bytes.contains("\"b3\""))
                sessionAtLanding = fileBytes(sessionFile);
        };
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->store->flush());
        desk->disk->beforeWrite = {};
        QVERIFY(desk->state().bot(u"b3"_s));
        {
            std::lock_guard lock(mutex);
            QVERIFY(sessionAtLanding);
        }
        desk->killAt(fileBytes(desk->statePath()), sessionAtLanding);
        QVERIFY(desk->state().bot(u"b3"_s));

        desk->repository->deleteBot(u"b3"_s);
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded());
        QVERIFY(laptop->refresh().succeeded());
        const StoredState service = decodeStoredState(*fake->stateBytes(anaEmail)).value();
        for (const StoredState &state : {desk->state(), desk->storedState(), service, laptop->state()}) {
            QCOMPARE(ids(state.bots), (QStringList{u"b1"_s, u"b2"_s}));
            QCOMPARE(ids(state.messages), (QStringList{u"m1"_s, u"m2"_s}));
        }
    }

    // A linked state file read late is the other side of the merge: what the user did to the account's
    // state shown meanwhile (a contact renamed, another deleted) holds against a file that held them as
    // the account did.
    void editsMadeWhileTheLinkedStateFileWasAwayHoldWhenItIsRead() {
        signInBothWithTwoContacts();
        const auto [synced, away] = restartWithTheStateFileBehindALinkAway();
        QVERIFY(desk->refresh().succeeded()); // the account's state, shown while the file is away
        QCOMPARE(ids(desk->state().bots), (QStringList{u"b1"_s, u"b2"_s}));
        editOnTheDesk(*desk, u"rename"_s);
        desk->repository->deleteBot(u"b1"_s);

        QVERIFY(QFile::rename(away, synced));
        QVERIFY(QTest::qWaitFor([&] { return !desk->repository->saveProblem(); }));
        QVERIFY(desk->repository->flush());
        const auto holdsBoth = [](const StoredState &state) {
            return ids(state.bots) == QStringList{u"b2"_s} && state.bot(u"b2"_s)->displayName == u"Yuki-chan"_s &&
                   ids(state.messages) == QStringList{u"m2"_s} && !state.lastReadAt.contains(u"b1"_s);
        };
        QVERIFY(holdsBoth(desk->state()));
        QVERIFY(holdsBoth(desk->storedState()));
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded());
        QVERIFY(holdsBoth(desk->state()));
        QVERIFY(holdsBoth(decodeStoredState(*fake->stateBytes(anaEmail)).value()));
        QVERIFY(laptop->refresh().succeeded());
        QVERIFY(holdsBoth(laptop->state()));
        QCOMPARE(desk->state().profile.languages.size(), 1);
    }

    void aDeletionTakenInHoldsAfterAnEnd_data() {
        QTest::addColumn<StateDisk::Mode>("disk");
        QTest::newRow("its write held back, killed") << StateDisk::Mode::hold;
        QTest::newRow("its write refused, killed") << StateDisk::Mode::refuse;
    }
    void aDeletionTakenInHoldsAfterAnEnd() {
        QFETCH(StateDisk::Mode, disk);
        signInBothWithTwoContacts();
        // The laptop deletes Yuki with her conversation; the desk takes that in, but its write of it
        // does not reach the disk before the program dies.
        laptop->repository->deleteBot(u"b2"_s);
        QVERIFY(laptop->upload().succeeded());
        desk->disk->set(disk);
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(!desk->state().bot(u"b2"_s));
        if (disk == StateDisk::Mode::hold)
            QVERIFY(QTest::qWaitFor([&] { return desk->disk->holding(); }));
        desk->kill();
        QVERIFY(StateStore(desk->statePath()).load().bot(u"b2"_s)); // the file one step behind

        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded());
        const auto deleted = [](const StoredState &state) {
            return ids(state.bots) == QStringList{u"b1"_s} && ids(state.messages) == QStringList{u"m1"_s};
        };
        QVERIFY(deleted(desk->state()));
        QVERIFY(deleted(desk->storedState()));
        QVERIFY(deleted(decodeStoredState(*fake->stateBytes(anaEmail)).value()));
        QVERIFY(laptop->refresh().succeeded());
        QVERIFY(deleted(laptop->state()));
    }

    void nothingOfTheFormerAccountReachesTheNext_data() {
        QTest::addColumn<bool>("deletion");
        QTest::addColumn<StateDisk::Mode>("disk");
        QTest::addColumn<bool>("killed");
        QTest::newRow("a sign-out, its write held back, killed") << false << StateDisk::Mode::hold << true;
        QTest::newRow("an account deletion, its write held back, killed") << true << StateDisk::Mode::hold << true;
        QTest::newRow("a sign-out while the disk refuses, then a clean end")
            << false << StateDisk::Mode::refuse << false;
        QTest::newRow("an account deletion while the disk refuses, then a clean end")
            << true << StateDisk::Mode::refuse << false;
    }
    void nothingOfTheFormerAccountReachesTheNext() {
        QFETCH(bool, deletion);
        QFETCH(StateDisk::Mode, disk);
        QFETCH(bool, killed);
        signInBothWithTwoContacts();
        const QString bobEmail = u"bob@example.com"_s;
        fake->addReviewCode(u"R-bob"_s, bobEmail, u"Bob"_s);

        desk->disk->set(disk);
        QSignalSpy told(desk->repository.get(), &ChatRepository::errorRaised);
        QVERIFY((deletion ? desk->deleteAccount() : desk->signOut()).succeeded());
        const auto nothingOfAna = [](const StoredState &state) {
            return state.bots.isEmpty() && state.messages.isEmpty() && state.lastReadAt.isEmpty() &&
                   state.profile.displayName.isEmpty() && !state.profile.setupCompleted;
        };
        QVERIFY(nothingOfAna(desk->state()));
        if (disk == StateDisk::Mode::hold) {
            QVERIFY(QTest::qWaitFor([&] { return desk->disk->holding(); }));
        } else {
            // The user hears of it as of any save the disk refuses.
            QVERIFY(QTest::qWaitFor([&] { return !told.isEmpty(); }));
            QVERIFY(desk->repository->saveProblem());
        }
        if (killed)
            desk->kill();
        else
            desk->restart([&] { desk->disk->set(StateDisk::Mode::write); });

        // Signed out, and nothing of Ana on the screen or in the file.
        QVERIFY(!desk->session->account());
        QVERIFY(nothingOfAna(desk->state()));
        QVERIFY(nothingOfAna(desk->storedState()));

        // Bob signs in on this computer: nothing of Ana reaches his account or this computer.
        QVERIFY(desk->signIn(u"R-bob"_s).succeeded());
        QVERIFY(desk->upload().succeeded());
        desk->repository->completeOnboarding(u"Bob"_s, u"English"_s, {u"French"_s}, {});
        QVERIFY(desk->upload().succeeded());
        const QByteArray bobs = fake->stateBytes(bobEmail).value_or(QByteArray());
        QVERIFY(!bobs.isEmpty());
        for (const char *ana : {"\"b1\"", "\"b2\"", "\"m1\"", "\"m2\"", "hola", "konnichiwa", "\"Ana\""})
            QVERIFY2(!bobs.contains(ana), ana);
        const QByteArray file = fileBytes(desk->statePath());
        for (const char *ana : {"\"b1\"", "\"b2\"", "\"m1\"", "\"m2\"", "hola", "konnichiwa", "\"Ana\""})
            QVERIFY2(!file.contains(ana), ana);
        // Ana's account kept what it held, unless she deleted it.
        if (deletion)
            QVERIFY(!fake->stateBytes(anaEmail));
        else
            QVERIFY(fake->stateBytes(anaEmail)->contains("konnichiwa"));
        desk->repository->flush();
        QVERIFY(!desk->session->isResetPending());
    }

    // A state file kept behind a link into a folder that is not there at the start (a disk mounted
    // late): it is not a missing file, nothing replaces it unread, and once it can be read it is
    // merged with what the program holds.
    void aLinkedStateFileAwayAtTheStartIsReadBeforeAnythingReplacesIt_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed out") << false;
        QTest::newRow("signed in, with a message the account lacks") << true;
    }

    void aLinkedStateFileAwayAtTheStartIsReadBeforeAnythingReplacesIt() {
        QFETCH(bool, signedIn);
        if (signedIn) {
            signInBoth();
            // Sent while offline: only the file has it.
            desk->change([](StoredState &s) { s.messages.append(message(u"m-only"_s, u"b1"_s, u"sólo aquí"_s, 300)); });
        } else {
            desk = std::make_unique<SyncComputer>(
                *fake, onboarded({contact(u"b1"_s)}, {message(u"m1"_s, u"b1"_s, u"hola"_s, 100),
                                                        message(u"m-only"_s, u"b1"_s, u"sólo aquí"_s, 300)}));
        }
        const auto [synced, away] = restartWithTheStateFileBehindALinkAway();
        const QByteArray held = fileBytes(away + u"/state.json"_s);
        QVERIFY(!held.isEmpty());

        // The program starts without it, tells the user, and writes nothing while it is away.
        QVERIFY(desk->repository->saveProblem());
        QVERIFY(desk->state().messages.isEmpty());
        if (signedIn)
            QVERIFY(desk->refresh().succeeded()); // the account's state, while the file is away
        desk->repository->setTheme(ThemeChoice::dark);
        QVERIFY(!desk->repository->flush());
        QTest::qWait(100); // the store looks at the link's end again meanwhile
        QCOMPARE(fileBytes(away + u"/state.json"_s), held);
        QVERIFY(fake->requests("PUT", statePath).isEmpty());

        // The folder is back: the file there is read and merged before anything is written there.
        QVERIFY(QFile::rename(away, synced));
        QVERIFY(QTest::qWaitFor([&] { return desk->state().bot(u"b1"_s) && !desk->repository->saveProblem(); }));
        QVERIFY(desk->repository->flush());
        QCOMPARE(ids(desk->state().bots), QStringList{u"b1"_s});
        QCOMPARE(ids(desk->state().messages), (QStringList{u"m1"_s, u"m-only"_s}));
        QCOMPARE(desk->state().theme, ThemeChoice::dark); // changed while it was away
        QCOMPARE(StateStore(desk->statePath()).load(), desk->state());
        QVERIFY(QFileInfo(desk->statePath()).isSymLink());
        if (signedIn) {
            QVERIFY(desk->upload().succeeded());
            QCOMPARE(ids(decodeStoredState(*fake->stateBytes(anaEmail)).value().messages),
                     (QStringList{u"m1"_s, u"m-only"_s}));
        }
    }

    // The folder comes back without the file (deleted there meanwhile): the program's state takes
    // its place, and the account's synchronisation, held while the file could not be read, goes on.
    void aLinkedFolderBackWithoutTheFileLetsTheAccountSynchroniseAgain() {
        signInBoth();
        const auto [synced, away] = restartWithTheStateFileBehindALinkAway();
        // The account's state is shown meanwhile; nothing is uploaded before the file is read.
        desk->change([](StoredState &s) { s.messages.append(message(u"m-run"_s, u"b1"_s, u"mientras tanto"_s, 400)); });
        QVERIFY(desk->refresh().succeeded());
        QVERIFY(desk->upload().succeeded());
        QCOMPARE(ids(desk->state().bots), QStringList{u"b1"_s});
        QVERIFY(fake->requests("PUT", statePath).isEmpty());

        QVERIFY(QFile::remove(away + u"/state.json"_s));
        QVERIFY(QFile::rename(away, synced));
        QVERIFY(QTest::qWaitFor([&] { return !desk->repository->saveProblem(); }));
        QVERIFY(desk->refresh().succeeded());
        QCOMPARE(ids(desk->state().bots), QStringList{u"b1"_s});
        QCOMPARE(ids(desk->state().messages), (QStringList{u"m1"_s, u"m-run"_s}));
        QCOMPARE(desk->storedState(), desk->state());
        QVERIFY(QFileInfo(desk->statePath()).isSymLink());
        const QList<FakeService::Request> downloads = desk->requests("GET", statePath, token(*desk));
        QVERIFY(!downloads.isEmpty());
        QCOMPARE(downloads.first().query.queryItemValue(u"since"_s), u"0"_s);
        QCOMPARE(ids(decodeStoredState(*fake->stateBytes(anaEmail)).value().messages), (QStringList{u"m1"_s, u"m-run"_s}));
    }
};

QTEST_GUILESS_MAIN(TestTwoComputers)
#include "tst_twocomputers.moc"
