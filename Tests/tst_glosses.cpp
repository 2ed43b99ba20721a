// Word glosses of contact messages and translations of selections, against a local web
// translator.
#include "Fixtures.h"
#include "RepositoryHarness.h"

#include <QJsonObject>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Answer = TestHttpServer::Answer;

// The set of messages whose glosses are being fetched.
struct ChatRepositoryTesting {
    // Returns a copy of the repository's set of message ids whose glosses are in flight. The tests
    // read it right after prefetchWords to see that a fetch started, and poll it until it is empty
    // to see that the fetch ended.
    static QSet<QString> glossing(const ChatRepository &repository) { return repository.m_glossing; }
};

// Registering these types lets QTest data columns hold them, so QFETCH can read a whole
// StoredState or an expected gloss list per row.
Q_DECLARE_METATYPE(QList<WordGloss>)
Q_DECLARE_METATYPE(StoredState)

namespace {

const QString batchPath = RepositoryHarness::batchPath;
const QString lookupPath = RepositoryHarness::lookupPath;

// The contact's language defaults to Spanish, which the translator requests carry as the source
// code "es".
BotProfile contact(const QString &id, const QString &language = u"Spanish"_s) {
    return Fixtures::contact(id, u"Lucía"_s, language);
}

// A contact's message, unless another role is given.
ChatMessage message(const QString &id, const QString &botId, const QString &text,
                    MessageRole role = MessageRole::assistant) {
    // Every message gets the same creation time, 1000, so the tests compare by id and text, never
    // by time.
    return Fixtures::message(id, botId, text, 1000, role);
}

// Setup is marked complete. By default the only contact is "b1", so a message whose botId is
// anything else, such as "gone", has no contact.
StoredState stateWith(const QList<ChatMessage> &messages,
                      const QList<BotProfile> &bots = {contact(u"b1"_s)}) {
    StoredState s;
    s.profile.setupCompleted = true;
    s.bots = bots;
    s.messages = messages;
    return s;
}

// Returns an empty list both for an unknown id and for a message with no glosses yet. Callers
// cannot tell these two apart.
QList<WordGloss> wordsOf(const ChatRepository &repository, const QString &messageId) {
    for (const ChatMessage &m : repository.state().messages) {
        if (m.id == messageId)
            return m.words;
    }
    return {};
}

// Builds the lookup body {"sentences":[{"trans":…}],"dict":[{"terms":[…]}]}. For example,
// lookupAnswer("Hello", {"Hi","Hey"}) is read back as Meaning{"Hello", {"Hi","Hey"}}.
Answer lookupAnswer(const QString &translation, const QStringList &alternatives = {}) {
    QJsonArray terms;
    for (const QString &alternative : alternatives)
        terms.append(alternative);
    const QJsonObject body{{u"sentences"_s, QJsonArray{QJsonObject{{u"trans"_s, translation}}}},
                           {u"dict"_s, QJsonArray{QJsonObject{{u"terms"_s, terms}}}}};
    return Answer::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Waits up to 5000 ms for the in-flight set to empty. It is already true when no fetch was ever
// started, so tests that expect no request also wait a little longer.
bool fetchEnded(const RepositoryHarness &h) {
    return QTest::qWaitFor([&] { return ChatRepositoryTesting::glossing(*h.repository).isEmpty(); }, 5000);
}

} // namespace

class GlossesTest : public QObject {
    Q_OBJECT

private slots:
    // "Gato, gato y gato." holds four word occurrences but only three distinct words. The batch
    // carries "Gato", "gato" and "y" in order of first appearance. The three answers map back in
    // that order, and each occurrence gets its own gloss.
    void eachOccurrenceOfAWordGetsItsGloss() {
        RepositoryHarness h(stateWith({message(u"m1"_s, u"b1"_s, u"Gato, gato y gato."_s)}));
        h.translator.setRoute("POST", batchPath,
                              RepositoryHarness::batchAnswer({u"Cat"_s, u"cat"_s, u"and"_s}));

        h.repository->prefetchWords(u"m1"_s);
        // The id is in the in-flight set as soon as the call returns, before any reply has
        // arrived.
        QVERIFY(ChatRepositoryTesting::glossing(*h.repository).contains(u"m1"_s));
        QVERIFY(fetchEnded(h));

        const QList<TestHttpServer::Request> requests = h.translator.requests("POST", batchPath);
        QCOMPARE(requests.size(), 1);
        // Distinct words only, compared exactly; from the contact's language to English.
        QCOMPARE(RepositoryHarness::batchWords(requests[0]), (QStringList{u"Gato"_s, u"gato"_s, u"y"_s}));
        QCOMPARE(requests[0].query.queryItemValue(u"sl"_s), u"es"_s);
        QCOMPARE(requests[0].query.queryItemValue(u"tl"_s), u"en"_s);
        QCOMPARE(
            wordsOf(*h.repository, u"m1"_s),
            (QList<WordGloss>{
                {u"Gato"_s, u"Cat"_s}, {u"gato"_s, u"cat"_s}, {u"y"_s, u"and"_s}, {u"gato"_s, u"cat"_s}}));
        // Storing the glosses publishes the state exactly once.
        QCOMPARE(h.publications, 1);

        // A glossed message is not fetched again.
        h.repository->prefetchWords(u"m1"_s);
        // A message that already has words is not added to the in-flight set, and no second
        // request is sent.
        QVERIFY(ChatRepositoryTesting::glossing(*h.repository).isEmpty());
        QCOMPARE(h.translator.requests().size(), 1);
        // flush writes the state to the store, so the reloaded file must hold the same glosses.
        h.repository->flush();
        QCOMPARE(h.store->load().messages[0].words, wordsOf(*h.repository, u"m1"_s));
    }

    // Case one: "madrid" differs from "Madrid" only in case, so that word is dropped and only
    // lejos→far is kept. Case two: "Madrid" is returned unchanged and "lejos" gets a blank
    // translation, so nothing is stored.
    void translationsThatTeachNothingGiveNoGloss_data() {
        QTest::addColumn<QStringList>("translations");
        QTest::addColumn<QList<WordGloss>>("expected");
        QTest::newRow("same word in another case")
            << QStringList{u"madrid"_s, u"far"_s} << QList<WordGloss>{{u"lejos"_s, u"far"_s}};
        QTest::newRow("blank translation") << QStringList{u"Madrid"_s, u""_s} << QList<WordGloss>{};
    }
    void translationsThatTeachNothingGiveNoGloss() {
        QFETCH(QStringList, translations);
        QFETCH(QList<WordGloss>, expected);
        RepositoryHarness h(stateWith({message(u"m1"_s, u"b1"_s, u"Madrid lejos"_s)}));
        h.translator.setRoute("POST", batchPath, RepositoryHarness::batchAnswer(translations));

        h.repository->prefetchWords(u"m1"_s);
        QVERIFY(fetchEnded(h));
        QCOMPARE(h.translator.requests().size(), 1);
        QCOMPARE(wordsOf(*h.repository, u"m1"_s), expected);
        // The state is published only when at least one gloss was stored.
        QCOMPARE(h.publications, expected.isEmpty() ? 0 : 1);
    }

    // Messages that get no fetch at all.
    void nothingIsFetched_data() {
        QTest::addColumn<StoredState>("state");
        const QList<WordGloss> glossed{{u"Hola"_s, u"Hello"_s}};
        // The text is only punctuation, an emoji and dashes, so no word is found to translate.
        QTest::newRow("no word in the text") << stateWith({message(u"m1"_s, u"b1"_s, u"¡¿…?! 🎉 --"_s)});
        QTest::newRow("a message of the user")
            << stateWith({message(u"m1"_s, u"b1"_s, u"Hola"_s, MessageRole::user)});
        QTest::newRow("a message without contact") << stateWith({message(u"m1"_s, u"gone"_s, u"Hola"_s)});
        QTest::newRow("an unknown message") << stateWith({message(u"m2"_s, u"b1"_s, u"Hola"_s)});
        StoredState off = stateWith({message(u"m1"_s, u"b1"_s, u"Hola"_s)});
        off.wordTranslations = false;
        QTest::newRow("glosses switched off") << off;
        StoredState done = stateWith({message(u"m1"_s, u"b1"_s, u"Hola amigo"_s)});
        done.messages[0].words = glossed;
        QTest::newRow("already glossed") << done;
    }
    void nothingIsFetched() {
        QFETCH(StoredState, state);
        RepositoryHarness h(state);
        h.translator.setRoute("POST", batchPath, RepositoryHarness::batchAnswer({u"Hello"_s}));

        h.repository->prefetchWords(u"m1"_s);
        QVERIFY(fetchEnded(h));
        // fetchEnded is true at once when nothing started. The short wait gives a late request
        // time to reach the server before the check.
        QTest::qWait(50);
        QVERIFY(h.translator.requests().isEmpty());
        // The whole state must be unchanged, not just the words of m1.
        QCOMPARE(h.repository->state(), state);
        QCOMPARE(h.publications, 0);
    }

    // The reply is delayed 150 ms. The second call finds m1 still in flight and sends nothing.
    void twoPrefetchesAtOnceMakeOneRequest() {
        RepositoryHarness h(stateWith({message(u"m1"_s, u"b1"_s, u"Hola"_s)}));
        h.translator.setRoute("POST", batchPath, RepositoryHarness::batchAnswer({u"Hello"_s}).after(150ms));

        h.repository->prefetchWords(u"m1"_s);
        h.repository->prefetchWords(u"m1"_s);
        QVERIFY(fetchEnded(h));
        QCOMPARE(h.translator.requests().size(), 1);
        QCOMPARE(wordsOf(*h.repository, u"m1"_s), (QList<WordGloss>{{u"Hola"_s, u"Hello"_s}}));
    }

    // A second contact "b2" is kept, so deleting "b1" does not leave the contact list empty.
    void aMessageDeletedDuringTheFetchStaysDeleted() {
        RepositoryHarness h(
            stateWith({message(u"m1"_s, u"b1"_s, u"Hola"_s)}, {contact(u"b1"_s), contact(u"b2"_s)}));
        h.translator.setRoute("POST", batchPath, RepositoryHarness::batchAnswer({u"Hello"_s}).after(150ms));

        h.repository->prefetchWords(u"m1"_s);
        // Waiting for the request makes sure the deletion happens while the fetch is in flight.
        QVERIFY(h.translator.waitForRequests(1));
        h.repository->deleteBot(u"b1"_s);
        const StoredState afterDeletion = h.repository->state();
        QVERIFY(fetchEnded(h));
        QTest::qWait(20);
        // The reply arriving later must not bring back the deleted message or change anything
        // else.
        QCOMPARE(h.repository->state(), afterDeletion);
        QVERIFY(h.repository->state().messages.isEmpty());
    }

    // The first two answers are a 503 and a JSON object instead of a list. Each failure clears the
    // in-flight mark and stores nothing, so the third call sends a new request and succeeds.
    void aFailedFetchLeavesTheMessageForTheNextCall() {
        RepositoryHarness h(stateWith({message(u"m1"_s, u"b1"_s, u"Hola"_s)}));
        h.translator.script("POST", batchPath, {Answer(503), Answer::json(200, "{\"not\":\"a list\"}")});
        h.translator.setRoute("POST", batchPath, RepositoryHarness::batchAnswer({u"Hello"_s}));

        for (int attempt = 0; attempt < 2; ++attempt) {
            h.repository->prefetchWords(u"m1"_s);
            QVERIFY(fetchEnded(h));
            QVERIFY(wordsOf(*h.repository, u"m1"_s).isEmpty());
        }
        QCOMPARE(h.publications, 0);
        h.repository->prefetchWords(u"m1"_s);
        QVERIFY(fetchEnded(h));
        QCOMPARE(h.translator.requests().size(), 3);
        QCOMPARE(wordsOf(*h.repository, u"m1"_s), (QList<WordGloss>{{u"Hola"_s, u"Hello"_s}}));
    }

    // m1 has its own language, Italian, while m2 falls back to the contact's spoken French. The
    // glosses target the user's native German. So the two requests are it>de and fr>de.
    void theMessageLanguageAndTheGlossLanguageChooseTheRequest() {
        BotProfile any = contact(u"any"_s, anyLanguage);
        any.speaking = u"French"_s;
        StoredState s =
            stateWith({message(u"m1"_s, u"any"_s, u"Ciao"_s), message(u"m2"_s, u"any"_s, u"Salut"_s)}, {any});
        s.messages[0].language = u"Italian"_s;
        s.profile.nativeLanguage = u"German"_s;
        RepositoryHarness h(s);
        h.translator.setRoute("POST", batchPath, RepositoryHarness::batchAnswer({u"Hallo"_s}));

        h.repository->prefetchWords(u"m1"_s);
        h.repository->prefetchWords(u"m2"_s);
        QVERIFY(fetchEnded(h));
        QTRY_COMPARE(h.translator.requests().size(), 2);
        QStringList pairs;
        for (const TestHttpServer::Request &r : h.translator.requests())
            pairs.append(r.query.queryItemValue(u"sl"_s) + u'>' + r.query.queryItemValue(u"tl"_s));
        // The two requests may arrive in either order, so the pairs are sorted before comparing.
        pairs.sort();
        QCOMPARE(pairs, (QStringList{u"fr>de"_s, u"it>de"_s}));
    }

    // send adds the user's message and, later, the contact's reply. The reply gets glossed without
    // a prefetchWords call from the test, and only its first gloss is checked.
    void anArrivingReplyIsGlossed() {
        RepositoryHarness h(stateWith({}));
        h.translator.setRoute("POST", batchPath,
                              RepositoryHarness::batchAnswer({u"Hello"_s, u"what"_s, u"such"_s}));
        h.repository->send(u"b1"_s, u"Hola"_s);
        QTRY_COMPARE(h.repository->state().messages.size(), 2);
        const ChatMessage reply = h.repository->state().messages[1];
        QCOMPARE(reply.role, MessageRole::assistant);
        QTRY_VERIFY(!wordsOf(*h.repository, reply.id).isEmpty());
        QCOMPARE(h.translator.requests().size(), 1);
        QCOMPARE(wordsOf(*h.repository, reply.id).first(), (WordGloss{u"Hola"_s, u"Hello"_s}));
    }

    // The selection is trimmed, so "  Hola \n" is sent as q=Hola. The cache key is source
    // language|gloss language|text, all lowercased: "spanish|english|hola".
    void selectionsShareCacheEntriesByKey() {
        RepositoryHarness h(stateWith({}));
        h.translator.setRoute("GET", lookupPath, lookupAnswer(u"Hello"_s, {u"Hi"_s, u"Hey"_s}));

        const auto first = awaitTask(h.repository->translate(u"Spanish"_s, u"  Hola \n"_s));
        QVERIFY(first.succeeded());
        const Meaning hello{u"Hello"_s, {u"Hi"_s, u"Hey"_s}};
        QCOMPARE(*first.value, hello);
        QCOMPARE(h.translator.requests().size(), 1);
        const TestHttpServer::Request request = h.translator.requests()[0];
        QCOMPARE(request.query.queryItemValue(u"q"_s, QUrl::FullyDecoded), u"Hola"_s);
        QCOMPARE(request.query.queryItemValue(u"sl"_s), u"es"_s);
        QCOMPARE(request.query.queryItemValue(u"tl"_s), u"en"_s);
        QCOMPARE(h.repository->state().translationCache,
                 (QMap<QString, Meaning>{{u"spanish|english|hola"_s, hello}}));

        // A hit: another case and other blanks, no request and no change.
        h.translator.setRoute("GET", lookupPath, lookupAnswer(u"Hi there"_s));
        const int publications = h.publications;
        const auto hit = awaitTask(h.repository->translate(u" spanish"_s, u"HOLA"_s));
        QCOMPARE(*hit.value, hello);
        QCOMPARE(h.translator.requests().size(), 1);
        QCOMPARE(h.publications, publications);

        // Two names of one language share an entry; another gloss language makes a new one.
        QVERIFY(awaitTask(h.repository->translate(u"Mandarin"_s, u"你好"_s)).succeeded());
        QVERIFY(awaitTask(h.repository->translate(u"Chinese"_s, u"你好"_s)).succeeded());
        QCOMPARE(h.translator.requests().size(), 2);
        // With German as the native language, the gloss target changes, so "hola" gets a new key,
        // "spanish|german|hola".
        h.repository->saveProfile([](UserProfile &p) { p.nativeLanguage = u"German"_s; });
        QVERIFY(awaitTask(h.repository->translate(u"Spanish"_s, u"hola"_s)).succeeded());
        QCOMPARE(h.translator.requests().size(), 3);
        QCOMPARE(
            h.repository->state().translationCache.keys(),
            (QStringList{u"chinese|english|你好"_s, u"spanish|english|hola"_s, u"spanish|german|hola"_s}));
    }

    // A 500 answer reaches the caller as FreeTranslatorException with the error unavailable.
    // Nothing is cached or published.
    void aFailedTranslationIsPassedOnAndNotCached() {
        RepositoryHarness h(stateWith({}));
        h.translator.script("GET", lookupPath, {Answer(500)});
        const auto failed = awaitTask(h.repository->translate(u"Spanish"_s, u"Hola"_s));
        QVERIFY(failed.finished);
        const auto error = failed.errorAs<FreeTranslatorException>();
        QVERIFY(error);
        QCOMPARE(error->error(), FreeTranslatorError::unavailable);
        QVERIFY(h.repository->state().translationCache.isEmpty());
        QCOMPARE(h.publications, 0);
    }

    // The 499 seeded keys are zero-padded (word000 to word498). "zzz" brings the cache to 500, and
    // each later new word keeps it at 500. The test does not check which entry is dropped.
    void theCacheNeverHoldsMoreThan500Entries() {
        StoredState s = stateWith({});
        for (int i = 0; i < 499; ++i)
            s.translationCache.insert(u"spanish|english|word%1"_s.arg(i, 3, 10, QLatin1Char('0')),
                                      Meaning{u"w"_s, {}});
        RepositoryHarness h(s);
        h.translator.setRoute("GET", lookupPath, lookupAnswer(u"Hello"_s));

        QVERIFY(awaitTask(h.repository->translate(u"Spanish"_s, u"zzz"_s)).succeeded());
        QCOMPARE(h.repository->state().translationCache.size(), 500);
        for (const QString &word : {u"yyy"_s, u"xxx"_s, u"aaa"_s}) {
            QVERIFY(awaitTask(h.repository->translate(u"Spanish"_s, word)).succeeded());
            QCOMPARE(h.repository->state().translationCache.size(), 500);
        }
        // Every word was new, so each of the four caused a request.
        QCOMPARE(h.translator.requests().size(), 4);
        h.repository->flush();
        QCOMPARE(h.store->load().translationCache.size(), 500);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(GlossesTest)
#include "tst_glosses.moc"
