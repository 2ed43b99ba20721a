// The division of the state into account and device fields, and the merge of a state
// downloaded from the service into the local one.
#include "Sync.h"

#include <QTest>

#include <functional>

// Registers the state type with Qt's meta-type system so that whole states can sit in QTest data
// columns and be read back with QFETCH.
Q_DECLARE_METATYPE(StoredState)
using IdSet = QSet<QString>;
// The set of contact ids the server held at the last synchronisation. It is passed to every merge,
// and it is a data column in the table-driven merge test.
Q_DECLARE_METATYPE(IdSet)
using StateChange = std::function<void(StoredState &)>;
// An edit applied in place to a copy of the shared state. Each row can then describe what one side
// did, not spell out a whole state, and the same edit can be reused or composed across rows.
Q_DECLARE_METATYPE(StateChange)

namespace {

// Builds a contact in which every field except the id and the target language is fixed. Two
// contacts built from the same id and language therefore compare equal, and the rows depend on
// this when they rebuild expected contacts by hand.
BotProfile contact(const QString &id, const QString &language = QStringLiteral("Spanish")) {
    BotProfile bot;
    bot.id = id;
    bot.displayName = QStringLiteral("Contact ") + id;
    bot.targetLanguage = language;
    bot.topic = QStringLiteral("travel");
    bot.personality = QStringLiteral("warm");
    bot.styleNote = QStringLiteral("short lines");
    return bot;
}

// Every message built here is an assistant reply from the provider. Only the id, the contact, the
// time, the text and the glosses vary between rows, so an expected message can be rebuilt from
// those five values.
ChatMessage message(const QString &id, const QString &botId, qint64 createdAt,
                    const QString &text = QStringLiteral("hola"), const QList<WordGloss> &words = {}) {
    ChatMessage m;
    m.id = id;
    m.botId = botId;
    m.role = MessageRole::assistant;
    m.source = MessageSource::provider;
    m.text = text;
    m.words = words;
    m.createdAt = createdAt;
    return m;
}

// Builds a profile with only a name, the setup flag and the practised languages set. The setup
// flag decides whether a merge takes anything from the account at all.
UserProfile profile(const QString &name, bool setupCompleted, const QList<LanguageSettings> &languages = {}) {
    UserProfile p;
    p.displayName = name;
    p.setupCompleted = setupCompleted;
    p.languages = languages;
    return p;
}

// The two gloss lists differ only in the translation of the same word. When both sides hold a
// message, this shows which side's glosses ended up in the merged copy.
const QList<WordGloss> glossesA{{QStringLiteral("hola"), QStringLiteral("hello")}};
const QList<WordGloss> glossesB{{QStringLiteral("hola"), QStringLiteral("hi")}};

// A local state with device settings that differ from every default.
StoredState localBase() {
    StoredState s;
    s.profile = profile(QStringLiteral("Local"), true);
    s.botsCanStartConversations = true;
    s.notificationsEnabled = false;
    s.wordTranslations = false;
    s.theme = ThemeChoice::dark;
    s.translationCache.insert(QStringLiteral("es|hola"), Meaning{QStringLiteral("hello"), {}});
    // These text settings differ from the defaults that the account form resets to (16, 1.45,
    // 10.5, 1). Keeping them through a merge or sign-out is therefore visible.
    s.textSettings = TextSettings{20, 1.2, 9, 2};
    s.speechLanguage = QStringLiteral("Spanish");
    return s;
}

// A server state in its account form.
StoredState remoteBase() {
    // Word translations on and speech language Italian are the opposite of the local base. A
    // merged result thus shows that these two fields come from the server, not from this computer.
    StoredState s;
    s.profile = profile(QStringLiteral("Remote"), true);
    s.wordTranslations = true;
    s.speechLanguage = QStringLiteral("Italian");
    return s;
}

// What every merge takes from each side when no contact or message is involved.
StoredState mergedBase(const StoredState &local, const StoredState &remote) {
    // Contacts, messages, read marks and nudge times stay empty here. Each row fills them in with
    // its own expected values on top of this base.
    StoredState s;
    s.profile = remote.profile;
    s.wordTranslations = remote.wordTranslations;
    s.speechLanguage = remote.speechLanguage;
    s.botsCanStartConversations = local.botsCanStartConversations;
    s.notificationsEnabled = local.notificationsEnabled;
    s.theme = local.theme;
    s.translationCache = local.translationCache;
    s.textSettings = local.textSettings;
    return s;
}

// Reduces a list to its ids in order, so that a failed comparison prints a short, readable list
// and any difference in order or count shows at once.
QStringList ids(const QList<ChatMessage> &messages) {
    QStringList out;
    for (const ChatMessage &m : messages)
        out.append(m.id);
    return out;
}

// Same as the message overload but for contacts. Duplicates and order are kept, so a wrongly
// ordered or repeated contact makes the comparison fail.
QStringList ids(const QList<BotProfile> &bots) {
    QStringList out;
    for (const BotProfile &b : bots)
        out.append(b.id);
    return out;
}

} // namespace

// Each private slot is one test run by QTest. A slot ending in _data fills the table for the slot
// of the same name, which then runs once per row.
class SyncTest : public QObject {
    Q_OBJECT
private slots:
    void adoptingMergesAsExpected_data();
    void adoptingMergesAsExpected();
    void adoptingTakesNothingFromAnAccountThatHasNotFinishedSetup();
    void adoptingKeepsContactsMadeHereAndDropsContactsDeletedElsewhere();
    void adoptingLeavesItsInputsUntouched();
    void adoptingKeepsWhatOnlyThisSideChanged_data();
    void adoptingKeepsWhatOnlyThisSideChanged();
    void adoptingWithoutConversationFingerprintsDecidesDeletionsAsBefore();
    void adoptingTakesWhatThisComputerSentAsItsOwn_data();
    void adoptingTakesWhatThisComputerSentAsItsOwn();
    void forAccountResetsEveryDeviceField();
    void signedOutKeepsOnlyTheDeviceSwitches();
};

// Each row gives a local state, the server's state, the ids the server held at the last
// synchronisation, and the full state the merge must return.
void SyncTest::adoptingMergesAsExpected_data() {
    QTest::addColumn<StoredState>("local");
    QTest::addColumn<StoredState>("remote");
    QTest::addColumn<IdSet>("synced");
    QTest::addColumn<StoredState>("expected");

    const QString a = QStringLiteral("a"), b = QStringLiteral("b"), x = QStringLiteral("x");

    {
        // Neither side has finished setup: the merge still runs and takes the server's profile.
        StoredState local = localBase();
        local.profile.setupCompleted = false;
        StoredState remote = remoteBase();
        remote.profile.setupCompleted = false;
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 10)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = remote.messages;
        // With an empty synced set and an unset-up local profile, the expected result is the
        // server's contacts and messages plus the local device fields.
        QTest::newRow("neither side set up") << local << remote << IdSet{} << expected;
    }
    {
        // A fresh computer: the server's profile, contacts and messages; local messages only
        // of contacts the server has.
        StoredState local = localBase();
        local.profile.setupCompleted = false;
        // l2 belongs to contact x, which the server lacks, so the expected result drops it. l1 at
        // time 5 is kept and sorts before the server's m1 at time 10.
        local.messages = {message(QStringLiteral("l1"), a, 5), message(QStringLiteral("l2"), x, 6)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 10)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = {local.messages[0], remote.messages[0]};
        QTest::newRow("local not set up, server set up") << local << remote << IdSet{} << expected;
    }
    {
        // The same message on both sides: the server's text, the local glosses.
        StoredState local = localBase();
        local.bots = {contact(a)};
        // Both sides hold m1. The expected copy has the server's text "new" but the local glosses
        // A, so glosses are carried over by message id.
        local.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("old"), glossesA)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("new"))};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("new"), glossesA)};
        // Contact a is in the synced set and still on the server, so it is neither a contact made
        // here nor one deleted elsewhere.
        QTest::newRow("server text wins, local glosses kept") << local << remote << IdSet{a} << expected;
    }
    {
        // Local copy without glosses: the server copy keeps its own.
        StoredState local = localBase();
        local.bots = {contact(a)};
        local.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("old"))};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("new"), glossesB)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = remote.messages;
        QTest::newRow("no local glosses, server glosses stay") << local << remote << IdSet{a} << expected;
    }
    {
        // Two local messages share an id: the first one's glosses are used...
        StoredState local = localBase();
        local.bots = {contact(a)};
        // The first local m1 (time 10) carries glosses A and the second (time 11) carries glosses
        // B. The expected result has one m1 with the server's time and glosses A.
        local.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("t"), glossesA),
                          message(QStringLiteral("m1"), a, 11, QStringLiteral("t"), glossesB)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 10)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = {message(QStringLiteral("m1"), a, 10, QStringLiteral("hola"), glossesA)};
        QTest::newRow("duplicate local ids, first glosses") << local << remote << IdSet{a} << expected;
    }
    {
        // ... even when the first has none: the later copy's glosses are not looked at.
        StoredState local = localBase();
        local.bots = {contact(a)};
        local.messages = {message(QStringLiteral("m1"), a, 10),
                          message(QStringLiteral("m1"), a, 11, QStringLiteral("t"), glossesB)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 10)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = remote.messages;
        QTest::newRow("duplicate local ids, first has none") << local << remote << IdSet{a} << expected;
    }
    {
        // Copies of a local-only message all stay, in their order; copies of a message the
        // server has all go in favour of the server's one.
        StoredState local = localBase();
        local.bots = {contact(a)};
        // Traced: both l1 copies (times 10 and 12) stay in that order. Both local m1 copies (11,
        // 13) are dropped, and the server's m1 at time 20 sorts after them.
        local.messages = {message(QStringLiteral("l1"), a, 10), message(QStringLiteral("m1"), a, 11),
                          message(QStringLiteral("l1"), a, 12), message(QStringLiteral("m1"), a, 13)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("m1"), a, 20)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = {local.messages[0], local.messages[2], remote.messages[0]};
        QTest::newRow("duplicate local-only ids") << local << remote << IdSet{a} << expected;
    }
    {
        // Local-only messages of a contact the server has are kept and sorted in; on equal
        // times the server's message comes first. Negative times sort as signed numbers.
        StoredState local = localBase();
        local.bots = {contact(a)};
        // Traced by time: l2 (-5), r3 (0), r2 (20, server side first on the tie), l1 (20), r1 (30,
        // server side first again), l3 (30). This is the expected order below.
        local.messages = {message(QStringLiteral("l1"), a, 20), message(QStringLiteral("l2"), a, -5),
                          message(QStringLiteral("l3"), a, 30)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("r1"), a, 30), message(QStringLiteral("r2"), a, 20),
                           message(QStringLiteral("r3"), a, 0)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = {local.messages[1], remote.messages[2], remote.messages[1],
                             local.messages[0], remote.messages[0], local.messages[2]};
        QTest::newRow("stable sort, server first on ties") << local << remote << IdSet{a} << expected;
    }
    {
        // A contact deleted elsewhere (it was on the server before): its local-only messages,
        // read mark and nudge time go; a server message that still names it stays.
        StoredState local = localBase();
        // Contact b is in the synced set but missing from the server, so it counts as deleted.
        // Local-only l1 goes, and b's read mark and nudge time go even though the server still has
        // a mark of 70. The server's r1 naming b stays.
        local.bots = {contact(a), contact(b)};
        local.messages = {message(QStringLiteral("l1"), b, 20)};
        local.lastReadAt = {{a, 5}, {b, 50}};
        local.nextNudgeAt = {{a, 500}, {b, 600}};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        remote.messages = {message(QStringLiteral("r1"), b, 10)};
        // This server mark for b is dropped with the contact rather than merged, so a read mark
        // alone does not keep a deleted contact's entry.
        remote.lastReadAt = {{b, 70}};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.messages = remote.messages;
        expected.lastReadAt = {{a, 5}};
        expected.nextNudgeAt = {{a, 500}};
        QTest::newRow("contact deleted elsewhere") << local << remote << IdSet{a, b} << expected;
    }
    {
        // Read marks: the later of the two; a missing side counts as 0; marks of contacts
        // that do not remain are dropped. The server's nudge schedule is never read.
        StoredState local = localBase();
        local.bots = {contact(a), contact(b)};
        // Traced: a is max(100, 50) = 100, b is max(10, 40) = 40, and c is max(0, 30) = 30, with
        // the missing local side counting as 0. "gone" and "gone2" are dropped because neither is
        // a remaining contact.
        local.lastReadAt = {{a, 100}, {b, 10}, {QStringLiteral("gone"), 9}};
        local.nextNudgeAt = {{b, 700}, {QStringLiteral("gone"), 800}};
        StoredState remote = remoteBase();
        remote.bots = {contact(a), contact(b), contact(QStringLiteral("c"))};
        remote.lastReadAt = {{a, 50}, {b, 40}, {QStringLiteral("c"), 30}, {QStringLiteral("gone2"), 1}};
        // This server nudge time for a does not appear in the expected result. Nudge times come
        // only from the local side, filtered to remaining contacts, so only b's 700 survives.
        remote.nextNudgeAt = {{a, 999}};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.lastReadAt = {{a, 100}, {b, 40}, {QStringLiteral("c"), 30}};
        expected.nextNudgeAt = {{b, 700}};
        QTest::newRow("read marks and nudge schedule")
            << local << remote << IdSet{a, b, QStringLiteral("gone")} << expected;
    }
    {
        // A read mark below zero on one side only is raised to the missing side's 0.
        StoredState local = localBase();
        local.bots = {contact(a)};
        // A negative mark with no server mark becomes max(-7, 0) = 0. The missing side takes part
        // as 0; the lone value is not simply copied.
        local.lastReadAt = {{a, -7}};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = remote.bots;
        expected.lastReadAt = {{a, 0}};
        QTest::newRow("negative one-sided read mark") << local << remote << IdSet{a} << expected;
    }
    {
        // A contact made here that the server has never seen stays, after the server's
        // contacts, with its messages, read mark, nudge time and language settings.
        StoredState local = localBase();
        // Spanish comes from the server at A2, replacing local B1. Japanese survives from local
        // only because contact x, which practises it, survives.
        local.profile.languages = {
            LanguageSettings(QStringLiteral("Spanish"), CefrLevel::b1),
            LanguageSettings(QStringLiteral("Japanese"), CefrLevel::c1, ReplyLength::chatty, false)};
        local.bots = {contact(x, QStringLiteral("Japanese")), contact(a)};
        local.messages = {message(QStringLiteral("l1"), x, 15), message(QStringLiteral("l2"), a, 25)};
        local.lastReadAt = {{x, 15}};
        local.nextNudgeAt = {{x, 900}};
        StoredState remote = remoteBase();
        remote.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::a2)};
        // Contact x is absent here and not in the synced set {a}, so it is treated as made here.
        // It is appended after a and b, and its read mark and nudge time stay.
        remote.bots = {contact(a), contact(b, QStringLiteral("German"))};
        remote.messages = {message(QStringLiteral("r1"), a, 10), message(QStringLiteral("r2"), b, 20)};
        StoredState expected = mergedBase(local, remote);
        expected.profile.languages = {remote.profile.languages[0], local.profile.languages[1]};
        expected.bots = {contact(a), contact(b, QStringLiteral("German")),
                         contact(x, QStringLiteral("Japanese"))};
        // Traced by time: r1 (10), l1 (15), r2 (20), l2 (25). Local-only messages of both a server
        // contact and a contact made here are merged into one sorted list.
        expected.messages = {remote.messages[0], local.messages[0], remote.messages[1], local.messages[1]};
        expected.lastReadAt = {{x, 15}};
        expected.nextNudgeAt = {{x, 900}};
        QTest::newRow("contact made here survives") << local << remote << IdSet{a} << expected;
    }
    {
        // Before the first synchronisation nothing is known to the server: every local
        // contact it lacks is kept.
        StoredState local = localBase();
        // With an empty synced set, neither x nor y can have been deleted elsewhere, so both are
        // appended after the server's a. y's message stays.
        local.bots = {contact(x), contact(QStringLiteral("y"))};
        local.messages = {message(QStringLiteral("l1"), QStringLiteral("y"), 15)};
        StoredState remote = remoteBase();
        remote.bots = {contact(a)};
        StoredState expected = mergedBase(local, remote);
        expected.bots = {contact(a), contact(x), contact(QStringLiteral("y"))};
        expected.messages = local.messages;
        QTest::newRow("never synchronised") << local << remote << IdSet{} << expected;
    }
}

void SyncTest::adoptingMergesAsExpected() {
    // The same data drives a second merge of the result against the same server state, which must
    // give the result back unchanged.
    QFETCH(StoredState, local);
    QFETCH(StoredState, remote);
    QFETCH(IdSet, synced);
    QFETCH(StoredState, expected);

    const StoredState once = adopting(local, remote, synced);
    // Contacts, messages, read marks, nudge times and the profile are compared one by one before
    // the whole state. A failure then names the part that differs instead of only reporting
    // unequal states.
    QCOMPARE(ids(once.bots), ids(expected.bots));
    QCOMPARE(ids(once.messages), ids(expected.messages));
    QCOMPARE(once.lastReadAt, expected.lastReadAt);
    QCOMPARE(once.nextNudgeAt, expected.nextNudgeAt);
    QVERIFY(once.profile == expected.profile);
    QVERIFY(once == expected);

    // Merging the same server state again changes nothing.
    QVERIFY(adopting(once, remote, synced) == once);
}

void SyncTest::adoptingTakesNothingFromAnAccountThatHasNotFinishedSetup() {
    // The local profile here is set up, unlike the "neither side set up" row, where the server's
    // profile is taken. With a set-up local and an unset-up server, the local state must come back
    // as it was.
    StoredState local = localBase();
    local.bots = {contact(QStringLiteral("a"))};
    local.messages = {message(QStringLiteral("l1"), QStringLiteral("a"), 5)};
    StoredState remote = remoteBase();
    remote.profile.setupCompleted = false;
    remote.bots = {contact(QStringLiteral("a")), contact(QStringLiteral("b"))};
    remote.messages = {message(QStringLiteral("r1"), QStringLiteral("a"), 1),
                       message(QStringLiteral("r2"), QStringLiteral("b"), 2)};
    remote.lastReadAt = {{QStringLiteral("a"), 100}};
    // The result must equal the local state whether or not contact a counts as synced. The
    // server's extra contact, its messages and its read mark are all ignored.
    QVERIFY(adopting(local, remote, {}) == local);
    QVERIFY(adopting(local, remote, {QStringLiteral("a")}) == local);
}

void SyncTest::adoptingKeepsContactsMadeHereAndDropsContactsDeletedElsewhere() {
    // Two computers share an account. Computer B makes contact "new" while offline; computer A
    // deletes contact "old" and uploads. When B downloads, "new" must survive (so that B's
    // next upload sends it) and "old" must go.
    const QString kept = QStringLiteral("keep"), made = QStringLiteral("new"),
                  deleted = QStringLiteral("old");
    StoredState server = remoteBase();
    server.bots = {contact(kept), contact(deleted)};
    server.messages = {message(QStringLiteral("k1"), kept, 1), message(QStringLiteral("o1"), deleted, 2)};
    // The ids of the server's contacts stand for what computer B learned at its last
    // synchronisation. Both "keep" and "old" are in it.
    const IdSet syncedIds = contactIds(server);
    QCOMPARE(syncedIds, (IdSet{kept, deleted}));

    // An empty synced set on the first download means every server contact is taken and nothing
    // counts as deleted.
    StoredState computerB = adopting(localBase(), server, {});
    computerB.bots.append(contact(made, QStringLiteral("French")));
    computerB.messages.append(message(QStringLiteral("n1"), made, 3));
    // o2 is written to "old" after the synchronisation, on B only. It must still go, because "old"
    // is in the synced set and missing from the server.
    computerB.messages.append(message(QStringLiteral("o2"), deleted, 4));
    computerB.lastReadAt.insert(made, 3);

    StoredState serverAfterA = server;
    serverAfterA.bots = {contact(kept)};
    serverAfterA.messages = {server.messages[0]};

    // The server state is reduced to its account form first, as a download would hold it. "new" is
    // not in the synced set, so it survives the merge, and "old" is dropped.
    const StoredState merged = adopting(computerB, forAccount(serverAfterA), syncedIds);
    QCOMPARE(ids(merged.bots), (QStringList{kept, made}));
    QCOMPARE(ids(merged.messages), (QStringList{QStringLiteral("k1"), QStringLiteral("n1")}));
    // Only "new" has a read mark. "keep" has none on either side, so merging read marks adds no
    // entries for contacts without one.
    QCOMPARE(merged.lastReadAt, (QMap<QString, qint64>{{made, 3}}));

    // Once the server has seen "new" and later loses it, it was deleted elsewhere.
    const StoredState gone = adopting(merged, forAccount(serverAfterA), contactIds(forAccount(merged)));
    QCOMPARE(ids(gone.bots), (QStringList{kept}));
    QCOMPARE(ids(gone.messages), (QStringList{QStringLiteral("k1")}));
    // The read mark of "new" goes with the contact, leaving no marks at all.
    QVERIFY(gone.lastReadAt.isEmpty());
}

void SyncTest::adoptingLeavesItsInputsUntouched() {
    // The merge returns a new value: the inputs stay as they were.
    StoredState local = localBase();
    local.bots = {contact(QStringLiteral("a"))};
    local.messages = {message(QStringLiteral("m1"), QStringLiteral("a"), 1, QStringLiteral("t"), glossesA)};
    StoredState remote = remoteBase();
    remote.bots = local.bots;
    remote.messages = {message(QStringLiteral("m1"), QStringLiteral("a"), 1, QStringLiteral("u"))};
    // Full copies taken before the call are compared afterwards, so any change made to either
    // input through the merge shows up.
    const StoredState localCopy = local, remoteCopy = remote;
    // The synced set is empty while both sides hold contact a. The server's text "u" and the local
    // glosses meet in the same message.
    const StoredState merged = adopting(local, remote, {});
    // The merged message carries glosses A from the local copy. This confirms the glosses were
    // read from the input while the input itself stays equal to its copy.
    QCOMPARE(merged.messages.first().words, glossesA);
    QVERIFY(local == localCopy);
    QVERIFY(remote == remoteCopy);
}

namespace {

// The state both sides last shared: contacts a (Spanish) and b (Japanese) with a message and a read
// mark each, Spanish practised at A2.
StoredState sharedState() {
    // Starting from the server base gives this state the account-side profile fields, with a
    // set-up profile renamed Ana.
    StoredState s = remoteBase();
    s.profile.displayName = QStringLiteral("Ana");
    s.bots = {contact(QStringLiteral("a")), contact(QStringLiteral("b"), QStringLiteral("Japanese"))};
    // Japanese is given no level. The rows expect it to read back as A1.
    s.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::a2),
                           LanguageSettings(QStringLiteral("Japanese"))};
    s.messages = {message(QStringLiteral("ma"), QStringLiteral("a"), 1),
                  message(QStringLiteral("mb"), QStringLiteral("b"), 2)};
    s.lastReadAt = {{QStringLiteral("a"), 10}, {QStringLiteral("b"), 20}};
    return s;
}

// Renames every contact with this id. An id that is not present changes nothing.
void rename(StoredState &s, const QString &id, const QString &name) {
    for (BotProfile &bot : s.bots) {
        if (bot.id == id)
            bot.displayName = name;
    }
}

// A contact deleted as the editing does it: with its conversation, read mark and language.
void remove(StoredState &s, const QString &id) {
    s.bots.removeIf([&](const BotProfile &b) { return b.id == id; });
    s.messages.removeIf([&](const ChatMessage &m) { return m.botId == id; });
    s.lastReadAt.remove(id);
    QList<LanguageSettings> languages;
    for (const LanguageSettings &settings : s.profile.languages) {
        if (std::any_of(s.bots.cbegin(), s.bots.cend(),
                        [&](const BotProfile &b) { return b.targetLanguage == settings.language; }))
            languages.append(settings);
    }
    s.profile.languages = languages;
}

// Each entry is "id:name", so one comparison checks which contacts remain, their order, and
// whether a rename won.
QStringList names(const StoredState &s) {
    QStringList out;
    for (const BotProfile &b : s.bots)
        out.append(b.id + QLatin1Char(':') + b.displayName);
    return out;
}

// Each entry is "language/level", with the level as the integer value of the enum. The expected
// strings are built by the helper below in the same format.
QStringList languages(const StoredState &s) {
    QStringList out;
    for (const LanguageSettings &settings : s.profile.languages)
        out.append(settings.language + QLatin1Char('/') + QString::number(int(settings.level)));
    return out;
}

// Builds an expected entry in the same format as the list returned by the function above.
QString language(const QString &name, CefrLevel level) {
    return name + QLatin1Char('/') + QString::number(int(level));
}

} // namespace

// Each row applies an edit to a local copy and another to a remote copy of the same shared state.
// It says whether the fingerprints of that shared state are known, and lists the contacts, profile
// name, message ids and practised languages the merge must give.
void SyncTest::adoptingKeepsWhatOnlyThisSideChanged_data() {
    QTest::addColumn<StateChange>("here");
    QTest::addColumn<StateChange>("there");
    QTest::addColumn<bool>("sharedKnown");
    QTest::addColumn<QStringList>("contacts");
    QTest::addColumn<QString>("profileName");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("practised");

    const QString ca = QStringLiteral("a:Contact a"), cb = QStringLiteral("b:Contact b");
    const QString ana = QStringLiteral("Ana");
    const QStringList both{QStringLiteral("ma"), QStringLiteral("mb")};
    const QString es = language(QStringLiteral("Spanish"), CefrLevel::a2);
    const QString ja = language(QStringLiteral("Japanese"), CefrLevel::a1);
    // The other side always moved on: a read mark of its own.
    const StateChange readThere = [](StoredState &s) { s.lastReadAt.insert(QStringLiteral("a"), 30); };
    // Wraps an edit so that it runs after the read-mark change. Rows that change something more on
    // the other side still carry the mark of 30.
    const auto thereToo = [readThere](StateChange change) {
        return StateChange([readThere, change](StoredState &s) {
            readThere(s);
            change(s);
        });
    };
    const StateChange renameHere = [](StoredState &s) { rename(s, QStringLiteral("a"), QStringLiteral("Here")); };
    const StateChange deleteBHere = [](StoredState &s) { remove(s, QStringLiteral("b")); };
    const StateChange profileHere = [](StoredState &s) { s.profile.displayName = QStringLiteral("Ana María"); };

    // Only this side renamed a, so the local name "Here" is kept, even though the server's copy of
    // a still has the shared name.
    QTest::newRow("a rename here") << renameHere << readThere << true << QStringList{QStringLiteral("a:Here"), cb} << ana << both
                                   << QStringList{es, ja};
    // Only this side deleted b, so b stays deleted along with its message mb and the Japanese
    // setting that only b used.
    QTest::newRow("a deletion here") << deleteBHere << readThere << true << QStringList{ca} << ana
                                     << QStringList{QStringLiteral("ma")} << QStringList{es};
    QTest::newRow("the profile changed here")
        << profileHere << readThere << true << QStringList{ca, cb} << QStringLiteral("Ana María") << both
        << QStringList{es, ja};
    QTest::newRow("a language's level changed here")
        << StateChange([](StoredState &s) { s.profile.languages[0].level = CefrLevel::b1; }) << readThere << true
        << QStringList{ca, cb} << ana << both << QStringList{language(QStringLiteral("Spanish"), CefrLevel::b1), ja};
    QTest::newRow("a contact made here")
        << StateChange([](StoredState &s) {
               s.bots.append(contact(QStringLiteral("c"), QStringLiteral("French")));
               s.profile.languages.append(LanguageSettings(QStringLiteral("French"), CefrLevel::b2));
               s.messages.append(message(QStringLiteral("mc"), QStringLiteral("c"), 3));
           })
        << readThere << true << QStringList{ca, cb, QStringLiteral("c:Contact c")} << ana
        << QStringList{QStringLiteral("ma"), QStringLiteral("mb"), QStringLiteral("mc")}
        << QStringList{es, ja, language(QStringLiteral("French"), CefrLevel::b2)};
    // When both sides renamed the same contact, the expected name is the server's "There".
    QTest::newRow("both renamed the same contact")
        << renameHere << thereToo([](StoredState &s) { rename(s, QStringLiteral("a"), QStringLiteral("There")); })
        << true << QStringList{QStringLiteral("a:There"), cb} << ana << both << QStringList{es, ja};
    QTest::newRow("both changed the profile")
        << profileHere << thereToo([](StoredState &s) { s.profile.displayName = QStringLiteral("Anita"); }) << true
        << QStringList{ca, cb} << QStringLiteral("Anita") << both << QStringList{es, ja};
    // The other side deleted b and this side only renamed it. The expected result drops b, its
    // message and Japanese, so the rename does not bring the contact back.
    QTest::newRow("deleted there, renamed here")
        << StateChange([](StoredState &s) { rename(s, QStringLiteral("b"), QStringLiteral("Here")); })
        << thereToo([](StoredState &s) { remove(s, QStringLiteral("b")); }) << true << QStringList{ca} << ana
        << QStringList{QStringLiteral("ma")} << QStringList{es};
    // This side deleted b and the other side renamed it. b returns under the name "There", with
    // its message mb and Japanese.
    QTest::newRow("deleted here, renamed there")
        << deleteBHere << thereToo([](StoredState &s) { rename(s, QStringLiteral("b"), QStringLiteral("There")); })
        << true << QStringList{ca, QStringLiteral("b:There")} << ana << both << QStringList{es, ja};
    // Messages added to a conversation are a change of it: a contact deleted on one side that the other
    // wrote to since comes back with its whole conversation.
    const StateChange writeToB = [](StoredState &s) {
        // A new message for b at time 3, after mb at time 2. The rows that follow count this write
        // as a change of b's conversation.
        s.messages.append(message(QStringLiteral("mb2"), QStringLiteral("b"), 3, QStringLiteral("¿sigues ahí?")));
    };
    const QStringList withTheNewOne{QStringLiteral("ma"), QStringLiteral("mb"), QStringLiteral("mb2")};
    // b was deleted here but written to there, so it returns with mb and mb2 and with Japanese.
    QTest::newRow("deleted here, written to there")
        << deleteBHere << thereToo(writeToB) << true << QStringList{ca, cb} << ana << withTheNewOne
        << QStringList{es, ja};
    // The write happened here and the deletion there. The expected result keeps b with both
    // messages, so a deletion loses to a new message on either side.
    QTest::newRow("deleted there, written to here")
        << writeToB << thereToo([](StoredState &s) { remove(s, QStringLiteral("b")); }) << true
        << QStringList{ca, cb} << ana << withTheNewOne << QStringList{es, ja};
    // Only b's read mark changed on the other side. That does not count as a change of b, so the
    // deletion made here holds.
    QTest::newRow("deleted here, only read there")
        << deleteBHere << thereToo([](StoredState &s) { s.lastReadAt.insert(QStringLiteral("b"), 40); }) << true
        << QStringList{ca} << ana << QStringList{QStringLiteral("ma")} << QStringList{es};
    // Each side renamed a different contact, so the merge takes both renames, one from each side.
    QTest::newRow("different contacts renamed on each side")
        << renameHere << thereToo([](StoredState &s) { rename(s, QStringLiteral("b"), QStringLiteral("There")); })
        << true << QStringList{QStringLiteral("a:Here"), QStringLiteral("b:There")} << ana << both << QStringList{es, ja};
    // The local rename of a and the remote profile name "Anita" are both expected, because each
    // change comes from a different side.
    QTest::newRow("a rename here, the profile changed there")
        << renameHere << thereToo([](StoredState &s) { s.profile.displayName = QStringLiteral("Anita"); }) << true
        << QStringList{QStringLiteral("a:Here"), cb} << QStringLiteral("Anita") << both << QStringList{es, ja};
    // A session of an earlier version holds no fingerprints: the other side's contacts and profile win.
    QTest::newRow("a rename here, the shared state unknown")
        << renameHere << readThere << false << QStringList{ca, cb} << ana << both << QStringList{es, ja};
    // Without fingerprints the deletion made here is not recognised, so b comes back from the
    // server with its message and Japanese.
    QTest::newRow("a deletion here, the shared state unknown")
        << deleteBHere << readThere << false << QStringList{ca, cb} << ana << both << QStringList{es, ja};
    // Without fingerprints the server's profile name Ana wins over the local edit.
    QTest::newRow("the profile changed here, the shared state unknown")
        << profileHere << readThere << false << QStringList{ca, cb} << ana << both << QStringList{es, ja};
}

void SyncTest::adoptingKeepsWhatOnlyThisSideChanged() {
    QFETCH(StateChange, here);
    QFETCH(StateChange, there);
    QFETCH(bool, sharedKnown);
    QFETCH(QStringList, contacts);
    QFETCH(QString, profileName);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, practised);

    const StoredState shared = sharedState();
    StoredState local = shared;
    // The theme is set after the edit, so each row also shows that a device field of this computer
    // survives the merge.
    here(local);
    local.theme = ThemeChoice::dark;
    StoredState remote = shared;
    there(remote);
    // The remote side is reduced to its account form, as a download holds it. Its device fields
    // are therefore defaults, and the local ones must come through.
    remote = forAccount(remote);
    // The fingerprints are taken from the shared state only when the row says that state is known.
    // Otherwise no fingerprints are passed.
    const std::optional<SharedFingerprints> fingerprints =
        sharedKnown ? std::optional<SharedFingerprints>(sharedFingerprints(shared)) : std::nullopt;

    // The synced set is the shared state's contacts {a, b} in every row.
    const StoredState once = adopting(local, remote, contactIds(shared), fingerprints);
    QCOMPARE(names(once), contacts);
    QCOMPARE(once.profile.displayName, profileName);
    QCOMPARE(ids(once.messages), messages);
    QCOMPARE(languages(once), practised);
    // Read marks merge as always, for the contacts that remain.
    QCOMPARE(once.lastReadAt.value(QStringLiteral("a")), 30);
    // In every row, more than one expected contact means b is still present. b's read mark must
    // exist exactly then.
    QCOMPARE(once.lastReadAt.contains(QStringLiteral("b")), contacts.size() > 1);
    // The device fields are this computer's.
    QCOMPARE(once.theme, local.theme);
    // The server copy carries default text settings. Equality with the local settings shows that
    // this device field was taken from this computer.
    QVERIFY(once.textSettings == local.textSettings);
    // Merging the same server state again changes nothing.
    QVERIFY(adopting(once, remote, contactIds(shared), fingerprints) == once);
}

// The fingerprints lack their conversation part, so new messages cannot be told apart from the
// shared conversation. A deletion on either side then wins over a write on the other, unlike the
// rows that have full fingerprints.
void SyncTest::adoptingWithoutConversationFingerprintsDecidesDeletionsAsBefore() {
    // Marks of the version before the conversations' fingerprints: a deletion on either side holds as
    // it did then, until the next synchronisation records them.
    const StoredState shared = sharedState();
    SharedFingerprints fingerprints = sharedFingerprints(shared);
    // Clearing only the conversations part keeps the contact and profile fingerprints. Contact
    // deletions are still recognised, but messages no longer count as changes.
    fingerprints.conversations.reset();
    const auto writeToB = [](StoredState &s) {
        s.messages.append(message(QStringLiteral("mb2"), QStringLiteral("b"), 3));
    };

    StoredState local = shared;
    remove(local, QStringLiteral("b"));
    StoredState remote = shared;
    writeToB(remote);
    // Deleted here, written to there: b stays deleted, whereas the "deleted here, written to
    // there" row with full fingerprints brings b back.
    StoredState merged = adopting(local, forAccount(remote), contactIds(shared), fingerprints);
    QCOMPARE(ids(merged.bots), QStringList{QStringLiteral("a")});

    local = shared;
    writeToB(local);
    remote = shared;
    remove(remote, QStringLiteral("b"));
    // Written here, deleted there: the server's deletion holds, and the local messages of b, both
    // mb and mb2, go with it.
    merged = adopting(local, forAccount(remote), contactIds(shared), fingerprints);
    QCOMPARE(ids(merged.bots), QStringList{QStringLiteral("a")});
    QCOMPARE(ids(merged.messages), QStringList{QStringLiteral("ma")});
}

void SyncTest::adoptingTakesWhatThisComputerSentAsItsOwn_data() {
    QTest::addColumn<StateChange>("sent");  // from the shared state: what this computer uploaded, answer lost
    QTest::addColumn<StateChange>("there"); // from what was sent: the server's state (none: it holds the upload)
    QTest::addColumn<StateChange>("here");  // from what was sent: what this computer did since
    QTest::addColumn<QStringList>("contacts");
    QTest::addColumn<QString>("profileName");
    QTest::addColumn<QStringList>("practised");
    // Facts are compared as the contact's stored list of memories. An empty list stands for both
    // "no facts" and "contact a is gone".
    QTest::addColumn<QStringList>("factsOfA"); // what contact a remembers (none when it is gone)

    const QString ca = QStringLiteral("a:Contact a"), cb = QStringLiteral("b:Contact b");
    const QString ana = QStringLiteral("Ana");
    const QString es = language(QStringLiteral("Spanish"), CefrLevel::a2);
    const QString ja = language(QStringLiteral("Japanese"), CefrLevel::a1);
    // The server holds exactly what was uploaded, so any difference between the server and the
    // shared state is this computer's own change.
    const StateChange nothing = [](StoredState &) {};
    // Most rows upload a rename of a to "Sent". The rows then check what happens to later local
    // changes of the same contact.
    const StateChange renameA = [](StoredState &s) { rename(s, QStringLiteral("a"), QStringLiteral("Sent")); };

    // The server's "Sent" matches the recorded upload, so it does not count as a change made
    // elsewhere, and the later local name "Again" wins.
    QTest::newRow("renamed again here")
        << renameA << nothing
        << StateChange([](StoredState &s) { rename(s, QStringLiteral("a"), QStringLiteral("Again")); })
        << QStringList{QStringLiteral("a:Again"), cb} << ana << QStringList{es, ja} << QStringList{};
    // Deleting a after the upload holds, and Spanish goes with it, although the server still holds
    // a renamed since the shared state.
    QTest::newRow("deleted here") << renameA << nothing
                                  << StateChange([](StoredState &s) { remove(s, QStringLiteral("a")); })
                                  << QStringList{cb} << ana << QStringList{ja} << QStringList{};
    // Storing a fact in a after the upload keeps both the fact and the uploaded name "Sent".
    QTest::newRow("a fact remembered here")
        << renameA << nothing
        << StateChange([](StoredState &s) { s.bots[0] = s.bots[0].remembering(QStringLiteral("likes tea")); })
        << QStringList{QStringLiteral("a:Sent"), cb} << ana << QStringList{es, ja}
        << QStringList{QStringLiteral("likes tea")};
    // Contact c and its message were uploaded, then deleted here. The expected result drops c,
    // even though the server still holds it and c is not among the synced ids {a, b}.
    QTest::newRow("a contact made and written to, then deleted here")
        << StateChange([](StoredState &s) {
               s.bots.append(contact(QStringLiteral("c"), QStringLiteral("Spanish")));
               s.messages.append(message(QStringLiteral("mc"), QStringLiteral("c"), 3));
           })
        << nothing << StateChange([](StoredState &s) { remove(s, QStringLiteral("c")); }) << QStringList{ca, cb}
        << ana << QStringList{es, ja} << QStringList{};
    // The server's "Sent" was this computer's own upload, so the later local "Again" wins, not the
    // server's profile name.
    QTest::newRow("the profile changed again here")
        << StateChange([](StoredState &s) { s.profile.displayName = QStringLiteral("Sent"); }) << nothing
        << StateChange([](StoredState &s) { s.profile.displayName = QStringLiteral("Again"); }) << QStringList{ca, cb}
        << QStringLiteral("Again") << QStringList{es, ja} << QStringList{};
    // The uploaded level B1 is replaced by the later local C1, because the server's B1 came from
    // this computer.
    QTest::newRow("a language's level changed again here")
        << StateChange([](StoredState &s) { s.profile.languages[0].level = CefrLevel::b1; }) << nothing
        << StateChange([](StoredState &s) { s.profile.languages[0].level = CefrLevel::c1; }) << QStringList{ca, cb}
        << ana << QStringList{language(QStringLiteral("Spanish"), CefrLevel::c1), ja} << QStringList{};
    // The other computer took the upload in and changed the same contact after it: its version wins.
    QTest::newRow("renamed again here and after the upload there")
        << renameA << StateChange([](StoredState &s) { rename(s, QStringLiteral("a"), QStringLiteral("There")); })
        << StateChange([](StoredState &s) { rename(s, QStringLiteral("a"), QStringLiteral("Again")); })
        << QStringList{QStringLiteral("a:There"), cb} << ana << QStringList{es, ja} << QStringList{};
}

void SyncTest::adoptingTakesWhatThisComputerSentAsItsOwn() {
    QFETCH(StateChange, sent);
    QFETCH(StateChange, there);
    QFETCH(StateChange, here);
    QFETCH(QStringList, contacts);
    QFETCH(QString, profileName);
    QFETCH(QStringList, practised);
    QFETCH(QStringList, factsOfA);

    // The chain is shared, then uploaded (with the sent change), then the remote state (with the
    // other side's change, reduced to account form). The local state is the upload plus what this
    // computer did since.
    const StoredState shared = sharedState();
    StoredState uploaded = shared;
    sent(uploaded);
    StoredState remote = uploaded;
    there(remote);
    remote = forAccount(remote);
    StoredState local = uploaded;
    here(local);
    // Fingerprints of the account form of the upload are what the server would hold had nothing
    // else happened since. One upload is recorded here.
    const QList<SharedFingerprints> sentStates{sharedFingerprints(forAccount(uploaded))};

    // The merge also gets the synced ids and fingerprints of the shared state, so it can separate
    // changes made since the shared state from those it sent itself.
    const StoredState once =
        adopting(local, remote, contactIds(shared), sharedFingerprints(shared), sentStates);
    QCOMPARE(names(once), contacts);
    QCOMPARE(once.profile.displayName, profileName);
    QCOMPARE(languages(once), practised);
    // Looks up contact a in the result. It is empty when a was deleted, and the comparison then
    // expects no facts.
    const std::optional<BotProfile> a = once.bot(QStringLiteral("a"));
    QCOMPARE(a ? a->memories : QStringList{}, factsOfA);
    // A second merge against the same server state with the same records must give the result back
    // unchanged.
    QVERIFY(adopting(once, remote, contactIds(shared), sharedFingerprints(shared), sentStates) == once);
}

void SyncTest::forAccountResetsEveryDeviceField() {
    StoredState state = localBase();
    state.bots = {contact(QStringLiteral("a"))};
    // The messages are out of time order (m2 at 9 before m1 at 1). The index-by-index check below
    // therefore shows that the account form keeps the order rather than sorting.
    state.messages = {message(QStringLiteral("m2"), QStringLiteral("a"), 9, QStringLiteral("b"), glossesA),
                      message(QStringLiteral("m1"), QStringLiteral("a"), 1, QStringLiteral("a"), glossesB)};
    // A language set on one message must survive into the account form. The only change allowed to
    // a message is losing its glosses.
    state.messages[1].language = QStringLiteral("Spanish");
    state.lastReadAt = {{QStringLiteral("a"), 4}};
    state.nextNudgeAt = {{QStringLiteral("a"), 40}};

    const StoredState account = forAccount(state);
    QVERIFY(account.profile == state.profile);
    QVERIFY(account.bots == state.bots);
    QCOMPARE(account.messages.size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        // Each message must equal its original with only the glosses cleared.
        ChatMessage withoutWords = state.messages[i];
        withoutWords.words.clear();
        QVERIFY(account.messages[i] == withoutWords);
    }
    QCOMPARE(account.lastReadAt, state.lastReadAt);
    // Word translations off and speech language Spanish are carried over from the local state.
    // These two fields belong to the account, not to the device.
    QCOMPARE(account.wordTranslations, false);
    QCOMPARE(account.speechLanguage, QStringLiteral("Spanish"));

    // Nudge times and the translation cache are device data and are emptied.
    QVERIFY(account.nextNudgeAt.isEmpty());
    QVERIFY(account.translationCache.isEmpty());
    QCOMPARE(account.botsCanStartConversations, false);
    QCOMPARE(account.notificationsEnabled, true);
    QCOMPARE(account.theme, ThemeChoice::system);
    // The defaults every device field is reset to. Comparing the whole struct catches any field
    // left with its local value.
    QVERIFY(account.textSettings == (TextSettings{16.0, 1.45, 10.5, 1.0}));

    // Reducing an account form again gives the same state back, so uploading or comparing a
    // downloaded state twice is harmless.
    QVERIFY(forAccount(account) == account);
}

void SyncTest::signedOutKeepsOnlyTheDeviceSwitches() {
    StoredState state = localBase();
    state.bots = {contact(QStringLiteral("a"))};
    state.messages = {message(QStringLiteral("m1"), QStringLiteral("a"), 1)};
    state.lastReadAt = {{QStringLiteral("a"), 4}};
    state.nextNudgeAt = {{QStringLiteral("a"), 40}};

    // A default state with only the three switches and the text settings copied across is the
    // whole expected result. Profile, contacts, messages, read marks, nudge times and the cache
    // all return to their defaults.
    StoredState expected;
    expected.botsCanStartConversations = true;
    expected.notificationsEnabled = false;
    expected.theme = ThemeChoice::dark;
    expected.textSettings = state.textSettings;
    const StoredState out = signedOut(state);
    QVERIFY(out == expected);
    QVERIFY(out.profile == UserProfile{});
    // The local state had word translations off, and the expected default state has them on.
    // Sign-out therefore resets this account field rather than keeping it.
    QCOMPARE(out.wordTranslations, true);
    QCOMPARE(out.speechLanguage, QString());
    QVERIFY(out.translationCache.isEmpty());
}

// Runs the tests without creating a GUI application object. The included moc output supplies the
// meta-object for the test class declared in this file.
QTEST_GUILESS_MAIN(SyncTest)
#include "tst_sync.moc"
