// The account payload uploaded to the service and its fingerprint.
#include "JsonChecks.h"
#include "ModelJson.h"
#include "StatePayload.h"
#include "Sync.h"

#include <QCoroTask>
#include <QTest>

#include <functional>

namespace {

// Builds a bot with every text field set, so a missing or misordered field in the encoding shows
// up as a byte difference; only the id varies between the bots in the sample.
BotProfile contact(const QString &id) {
    BotProfile bot;
    bot.id = id;
    bot.displayName = QStringLiteral("Lucía");
    bot.targetLanguage = QStringLiteral("Spanish");
    bot.topic = QStringLiteral("food");
    bot.personality = QStringLiteral("warm");
    bot.styleNote = QStringLiteral("short");
    return bot;
}

// Each message's text mixes accented letters, an embedded quote, a newline and an emoji, so the
// round trip in the tests checks JSON escaping and UTF-8 output on real content.
ChatMessage message(const QString &id, const QString &botId, qint64 createdAt) {
    ChatMessage m;
    m.id = id;
    m.botId = botId;
    m.role = MessageRole::assistant;
    m.source = MessageSource::provider;
    m.text = QStringLiteral("¿Qué tal? \"hola\"\n😀");
    m.createdAt = createdAt;
    return m;
}

// Holds account data only. Every test builds from a fresh copy, so a mutation in one case never
// leaks into another.
StoredState sample() {
    StoredState s;
    s.profile.displayName = QStringLiteral("Ana");
    s.profile.setupCompleted = true;
    s.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::b1)};
    // Ids differ in case and are listed out of order, so the payload must keep list order as given
    // rather than sorting the lists.
    s.bots = {contact(QStringLiteral("b2")), contact(QStringLiteral("B1"))};
    s.messages = {message(QStringLiteral("m1"), QStringLiteral("b2"), 1700000000000),
                  message(QStringLiteral("m2"), QStringLiteral("B1"), -1)};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the decoded-state
    // comparison fails if integers pass through floating point anywhere.
    s.lastReadAt = {{QStringLiteral("b2"), 9007199254740993}, {QStringLiteral("B1"), 1}};
    s.wordTranslations = false;
    s.speechLanguage = QStringLiteral("Spanish");
    return s;
}

} // namespace

class StatePayloadTest : public QObject {
    Q_OBJECT
private slots:
    void fingerprintIsBase64OfSha256();
    void defaultStateEncodesToFixedBytes();
    void payloadIsCompactSortedAndReadsBackAsTheAccountForm();
    void deviceFieldsDoNotChangeThePayload();
    void accountFieldsChangeTheFingerprint();
    void backgroundEncodingGivesTheSameBytes();
};

void StatePayloadTest::fingerprintIsBase64OfSha256() {
    QCOMPARE(payloadFingerprint(QByteArray()),
             QStringLiteral("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
    QCOMPARE(payloadFingerprint("abc"), QStringLiteral("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
    const AccountPayload payload = accountPayload(sample());
    // Base64 of a 32-byte digest is ceil(32 / 3) * 4 = 44 characters, including one '=' pad.
    QCOMPARE(payload.fingerprint.size(), 44);
    QCOMPARE(payload.fingerprint, payloadFingerprint(payload.bytes));
}

void StatePayloadTest::defaultStateEncodesToFixedBytes() {
    StoredState device;
    device.theme = ThemeChoice::dark;
    device.notificationsEnabled = false;
    device.translationCache.insert(QStringLiteral("k"), Meaning{QStringLiteral("v"), {}});
    const QByteArray expected =
        "{\"bots\":[],\"botsCanStartConversations\":false,\"lastReadAt\":{},\"messages\":[],"
        "\"nextNudgeAt\":{},\"notificationsEnabled\":true,\"profile\":{\"about\":\"\",\"ageGroup\":\"ADULT\","
        "\"displayName\":\"\",\"interests\":[],\"languages\":[],\"nativeLanguage\":\"\","
        "\"progressiveDifficulty\":true,\"setupCompleted\":false},\"speechLanguage\":\"\","
        "\"textSettings\":{\"lineSpacing\":1.45,\"readingGap\":1.0,\"readingSize\":10.5,\"textSize\":16.0},"
        "\"theme\":\"SYSTEM\",\"translationCache\":{},\"wordTranslations\":true}";
    // A default state and one that differs only in theme, notifications and cache give identical
    // bytes. The expected text shows these fields are written at their default values rather than
    // left out.
    QCOMPARE(accountPayload(StoredState{}).bytes, expected);
    QCOMPARE(accountPayload(device).bytes, expected);
}

void StatePayloadTest::payloadIsCompactSortedAndReadsBackAsTheAccountForm() {
    StoredState state = sample();
    state.messages[0].words = {WordGloss{QStringLiteral("hola"), QStringLiteral("hello")}};
    const AccountPayload payload = accountPayload(state);

    rapidjson::Document document;
    QString error;
    // The error text is printed only when parsing fails, to show why.
    QVERIFY2(parseJson(payload.bytes, document, &error), qPrintable(error));
    QVERIFY(keysAscending(document));
    // Compact: re-writing the parsed document gives the same bytes.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // rapidjson's Writer emits no whitespace, so byte equality shows the payload has none either
    // and uses the same number formatting.
    QCOMPARE(QByteArray(buffer.GetString(), qsizetype(buffer.GetSize())), payload.bytes);

    const JsonResult<StoredState> decoded = decodeStoredState(payload.bytes);
    QVERIFY2(decoded.ok(), qPrintable(decoded.error()));
    // The decoded state matches the account view of the input, not the input itself: word glosses
    // set on the message just above are dropped, as the next check confirms.
    QVERIFY(*decoded == forAccount(state));
    QVERIFY(decoded->messages[0].words.isEmpty());

    // What the service hands back fingerprints as what was sent.
    QCOMPARE(accountPayload(*decoded).bytes, payload.bytes);
    QCOMPARE(accountPayload(*decoded).fingerprint, payload.fingerprint);
}

void StatePayloadTest::deviceFieldsDoNotChangeThePayload() {
    const StoredState base = sample();
    StoredState device = base;
    // Each field set here is left out of, or reset in, the account form, so neither bytes nor
    // fingerprint may move.
    device.messages[1].words = {WordGloss{QStringLiteral("tal"), QStringLiteral("such")}};
    device.nextNudgeAt = {{QStringLiteral("b2"), 5}};
    device.botsCanStartConversations = true;
    device.notificationsEnabled = false;
    device.theme = ThemeChoice::light;
    device.translationCache.insert(QStringLiteral("k"), Meaning{QStringLiteral("v"), {QStringLiteral("w")}});
    device.textSettings = TextSettings{22, 2, 12, 3};
    QCOMPARE(accountPayload(device).bytes, accountPayload(base).bytes);
    QCOMPARE(accountPayload(device).fingerprint, accountPayload(base).fingerprint);
}

void StatePayloadTest::accountFieldsChangeTheFingerprint() {
    const QString base = accountPayload(sample()).fingerprint;
    // Each change touches one account field. Swapping two messages and adding a trailing space
    // both count, so the fingerprint depends on list order and exact whitespace.
    const QList<std::function<void(StoredState &)>> changes{
        [](StoredState &s) { s.profile.about = QStringLiteral("x"); },
        [](StoredState &s) { s.bots[1].memories.append(QStringLiteral("likes tea")); },
        [](StoredState &s) { s.messages[0].text.append(QLatin1Char('!')); },
        [](StoredState &s) { s.messages.swapItemsAt(0, 1); },
        [](StoredState &s) { s.lastReadAt[QStringLiteral("B1")] = 2; },
        [](StoredState &s) { s.wordTranslations = true; },
        [](StoredState &s) { s.speechLanguage = QStringLiteral("Spanish "); },
    };
    // Each change is applied to its own fresh sample, and the failure message prints the index to
    // name the change that left the fingerprint unchanged.
    for (qsizetype i = 0; i < changes.size(); ++i) {
        StoredState changed = sample();
        changes[i](changed);
        QVERIFY2(accountPayload(changed).fingerprint != base, qPrintable(QString::number(i)));
    }
}

void StatePayloadTest::backgroundEncodingGivesTheSameBytes() {
    StoredState state = sample();
    const AccountPayload expected = accountPayload(state);
    // The state is cleared only after the task is created, so equal bytes show that the worker
    // encodes the state as it was when the call was made.
    QCoro::Task<AccountPayload> task = accountPayloadInBackground(state);
    // A change made while the worker encodes does not reach the payload.
    state.messages.clear();
    // waitFor blocks until the task finishes and hands back its result.
    const AccountPayload payload = QCoro::waitFor(std::move(task));
    QCOMPARE(payload.bytes, expected.bytes);
    QCOMPARE(payload.fingerprint, expected.fingerprint);
}

QTEST_GUILESS_MAIN(StatePayloadTest)
#include "tst_statepayload.moc"
