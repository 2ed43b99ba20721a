// The JSON form of the records and of the state document: tolerant reading key by key,
// unreadable records, exact integers, and a writer whose output is canonical.
#include "JsonChecks.h"
#include "ModelJson.h"
#include "SampleState.h"
#include "VerblyAPI.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

// Registers the optional level with Qt's meta-type system so the value can be held in a QVariant.
Q_DECLARE_METATYPE(std::optional<CefrLevel>)

namespace {

// Turns a test's JSON text into a document; text that does not parse stops the whole run with
// qFatal, because it is a broken test input rather than a result of the code under test.
rapidjson::Document parsed(const QByteArray &json) {
    rapidjson::Document document;
    QString error;
    if (!parseJson(json, document, &error))
        qFatal("fixture does not parse: %s", qPrintable(error));
    return document;
}

// Parses the text and hands the document to a reader. T must be given explicitly because it cannot
// be deduced from the callable, and a reader's failure comes back in the JsonResult, not from the
// parse.
template <typename T, typename Fn> JsonResult<T> readFrom(const QByteArray &json, Fn read) {
    const rapidjson::Document document = parsed(json);
    return read(document);
}

// The record reader's reading of a document, for comparing the state reader's with; a failure
// when the text does not parse.
JsonResult<StoredState> recordReaderReading(const QByteArray &document) {
    // Text that is not JSON gives a failure with an empty error. decodeStoredState gives a
    // non-empty error for such text, so callers compare error texts only when the text parses.
    rapidjson::Document reference;
    if (!parseJson(document, reference))
        return JsonResult<StoredState>::failure(QString());
    // The cast picks the overload that takes a plain JSON value, the record reader, over the one
    // taking a StateDocument that is used for in-place reading.
    return readStoredState(static_cast<const rapidjson::Value &>(reference));
}

} // namespace

// Slots are declared here and defined below; each *_data slot supplies the rows for the slot of
// the same name without the suffix.
class StateFileTest : public QObject {
    Q_OBJECT
private slots:
    void enumsReadOnlyFromTheirRawStrings();
    void languageSettingsReading_data();
    void languageSettingsReading();
    void profileReading_data();
    void profileReading();
    void contactReading();
    void messageReading_data();
    void messageReading();
    void messageDefaultsWhenKeysAreMissing();
    void stateReaderReadsMessagesAsTheRecordReader_data();
    void stateReaderReadsMessagesAsTheRecordReader();
    void writtenMessagesReadAsTheRecordReader_data();
    void writtenMessagesReadAsTheRecordReader();
    void longHistoriesReadInPartsAsInOneGo_data();
    void longHistoriesReadInPartsAsInOneGo();
    void meaningAndTextSettingsReading();
    void stateReading_data();
    void stateReading();
    void unreadableDocuments_data();
    void unreadableDocuments();
    void encodingIsCheckedStrictly_data();
    void encodingIsCheckedStrictly();
    void repeatedContactIdsKeepTheFirst_data();
    void repeatedContactIdsKeepTheFirst();

    void fullStateRoundTripsExactly();
    void writerWritesEveryKeyAndDropsUnknownOnes();
    void writerOutputIsCanonical();
    void writerKeepsTheDocumentValid();
};

// Enum values are read only from their exact raw string, and the writer emits that same string in
// quotes.
void StateFileTest::enumsReadOnlyFromTheirRawStrings() {
    QCOMPARE(readFrom<CefrLevel>("[\"B2\"]", [](const auto &d) { return readEnum<CefrLevel>(d[0]); }).value(),
             CefrLevel::b2);
    // None of these is the exact raw string, whether by case, type or nesting, so each read fails
    // and must say why.
    for (const char *json : {"[\"b2\"]", "[2]", "[null]", "[true]", "[[\"B2\"]]"}) {
        const auto read = readFrom<CefrLevel>(json, [](const auto &d) { return readEnum<CefrLevel>(d[0]); });
        QVERIFY2(!read.ok(), json);
        QVERIFY(!read.error().isEmpty());
    }
    QCOMPARE(toJsonBytes(ConversationStyle::veryFriendly), "\"VERY_FRIENDLY\""_ba);
}

// The language is the only required key; a level, reply length or romanization flag of the wrong
// type or value falls back to its default instead of failing. The romanization default depends on
// the language: true for Japanese and Thai here, false for German.
void StateFileTest::languageSettingsReading_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<CefrLevel>("level");
    QTest::addColumn<ReplyLength>("replyLength");
    QTest::addColumn<bool>("romanization");
    // Omitted keys take the defaults, level A1 and short replies.
    QTest::newRow("only Japanese") << R"({"language":"Japanese"})"_ba << true << CefrLevel::a1
                                   << ReplyLength::short_ << true;
    QTest::newRow("only German") << R"({"language":"German"})"_ba << true << CefrLevel::a1
                                 << ReplyLength::short_ << false;
    QTest::newRow("lower-case level") << R"({"language":"German","level":"b1"})"_ba << true << CefrLevel::a1
                                      << ReplyLength::short_ << false;
    QTest::newRow("all keys")
        << R"({"language":"Thai","level":"C2","replyLength":"LONG","showsRomanization":false})"_ba << true
        << CefrLevel::c2 << ReplyLength::long_ << false;
    QTest::newRow("wrong types fall back")
        << R"({"language":"Thai","level":3,"replyLength":null,"showsRomanization":"no"})"_ba << true
        << CefrLevel::a1 << ReplyLength::short_ << true;
    QTest::newRow("no language") << R"({"level":"B1"})"_ba << false << CefrLevel::a1 << ReplyLength::short_
                                 << false;
    QTest::newRow("null language") << R"({"language":null})"_ba << false << CefrLevel::a1
                                   << ReplyLength::short_ << false;
    QTest::newRow("not an object") << R"("Thai")"_ba << false << CefrLevel::a1 << ReplyLength::short_
                                   << false;
}

// Unreadable rows return before the expected values are fetched, since they have no settings to
// compare.
void StateFileTest::languageSettingsReading() {
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    const auto read = readFrom<LanguageSettings>(json, readLanguageSettings);
    QCOMPARE(read.ok(), readable);
    if (!readable)
        return;
    QFETCH(CefrLevel, level);
    QFETCH(ReplyLength, replyLength);
    QFETCH(bool, romanization);
    QCOMPARE(read->level, level);
    QCOMPARE(read->replyLength, replyLength);
    QCOMPARE(read->showsRomanization, romanization);
}

// Lists must have the right shape: interests given as a string, a non-string interest, a language
// entry without its language, or languages given as an object each fail the profile. Null counts
// as missing, and wrong scalars take their defaults.
void StateFileTest::profileReading_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::newRow("empty object") << "{}"_ba << true;
    QTest::newRow("interests a string") << R"({"interests":"chess"})"_ba << false;
    QTest::newRow("a number among the interests") << R"({"interests":["chess",3]})"_ba << false;
    QTest::newRow("interests null") << R"({"interests":null})"_ba << true;
    QTest::newRow("a language entry without language")
        << R"({"languages":[{"language":"A"},{"level":"B1"}]})"_ba << false;
    QTest::newRow("languages an object") << R"({"languages":{}})"_ba << false;
    // CHILD belongs to another enum, so the age group falls back, and a numeric name is ignored;
    // neither fails the profile.
    QTest::newRow("ageGroup of another enum") << R"({"ageGroup":"CHILD","displayName":7})"_ba << true;
    QTest::newRow("not an object") << "[]"_ba << false;
}

void StateFileTest::profileReading() {
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    const auto read = readFrom<UserProfile>(json, readUserProfile);
    QCOMPARE(read.ok(), readable);
    if (readable)
        QCOMPARE(read.value(), UserProfile()); // every damaged optional key takes its default
    else
        QVERIFY(!read.error().isEmpty());
}

// The base text has no closing brace, so each extra text must begin with a comma, and read() adds
// the brace.
void StateFileTest::contactReading() {
    const QByteArray base =
        R"({"displayName":"Kenji","targetLanguage":"Japanese","topic":"t","personality":"p",
                                "styleNote":"s")";
    auto read = [&](const QByteArray &extra) {
        return readFrom<BotProfile>(base + extra + '}', readBotProfile);
    };

    const auto minimal = read("");
    QVERIFY(minimal.ok());
    QCOMPARE(minimal->accent, u"#5BB6FF"_s);
    QVERIFY(minimal->isEnabled);
    QVERIFY(minimal->memories.isEmpty());
    QCOMPARE(minimal->id.size(), 36); // a fresh identifier at every reading
    QVERIFY(read("")->id != minimal->id);

    // Unknown or wrong-typed values fall back to defaults: "flirty" gives friend_, a number gives
    // a neutral gender, "yes" leaves the contact enabled and a null accent keeps the default. TEEN
    // is a valid age and is kept, the id is taken as it is, and an unknown key with nesting is
    // skipped.
    const auto tolerant =
        read(R"(,"id":"b1","conversationStyle":"flirty","speakingLevel":"Z9","personaAge":"TEEN",
                                 "personaGender":1,"isEnabled":"yes","accent":null,"extra":{"deep":[1]})");
    QVERIFY(tolerant.ok());
    QCOMPARE(tolerant->id, u"b1"_s);
    QCOMPARE(tolerant->conversationStyle, ConversationStyle::friend_);
    QCOMPARE(tolerant->speakingLevel, std::nullopt);
    QCOMPARE(tolerant->personaAge, PersonaAge::teen);
    QCOMPARE(tolerant->personaGender, PersonaGender::neutral);
    QVERIFY(tolerant->isEnabled);

    // Values are read as they are, unchecked.
    const auto unchecked = read(R"(,"accent":"blue","memories":[")" + QByteArray(200, 'm') + "\"]");
    QVERIFY(unchecked.ok());
    QCOMPARE(unchecked->accent, u"blue"_s);
    // A 200-character memory keeps its full length.
    QCOMPARE(unchecked->memories.first().size(), 200);

    // Each required text key fails the contact when it is missing and again when it holds a
    // number. The document is rebuilt each round because RemoveMember and AddMember change it;
    // StringRef keeps only the pointer, which holds because the key literals live for the whole
    // run.
    for (const char *missing : {"displayName", "targetLanguage", "topic", "personality", "styleNote"}) {
        rapidjson::Document document = parsed(base + '}');
        document.RemoveMember(missing);
        QVERIFY2(!readBotProfile(document).ok(), missing);
        document.AddMember(rapidjson::StringRef(missing), rapidjson::Value(42), document.GetAllocator());
        QVERIFY2(!readBotProfile(document).ok(), missing);
    }
    // Memories must be an array of strings: a single string or a null element fails the whole
    // contact.
    QVERIFY(!read(R"(,"memories":"one")").ok());
    QVERIFY(!read(R"(,"memories":["one",null])").ok());

    // Without a speaking level the key is left out, and reading the output gives an equal contact.
    const QByteArray written = toJsonBytes(tolerant.value());
    QVERIFY(!written.contains("speakingLevel"));
    QCOMPARE(readFrom<BotProfile>(written, readBotProfile).value(), tolerant.value());
}

// The role must be exactly USER or ASSISTANT. An unknown source falls back by role, to PROVIDER
// for an assistant and to USER for a user, while DEMO is kept. Null words count as missing, but
// words given as an object, or a word without its gloss, fail the message.
void StateFileTest::messageReading_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("expectedSource");
    QTest::newRow("unknown source, assistant")
        << R"({"botId":"b","role":"ASSISTANT","text":"t","source":"X"})"_ba << true << u"PROVIDER"_s;
    QTest::newRow("unknown source, user")
        << R"({"botId":"b","role":"USER","text":"t","source":"provider"})"_ba << true << u"USER"_s;
    QTest::newRow("demo source") << R"({"botId":"b","role":"ASSISTANT","text":"t","source":"DEMO"})"_ba
                                 << true << u"DEMO"_s;
    QTest::newRow("words null") << R"({"botId":"b","role":"USER","text":"t","words":null})"_ba << true
                                << u"USER"_s;
    QTest::newRow("role of another kind")
        << R"({"botId":"b","role":"SYSTEM","text":"t"})"_ba << false << QString();
    QTest::newRow("role lower case") << R"({"botId":"b","role":"user","text":"t"})"_ba << false << QString();
    QTest::newRow("no role") << R"({"botId":"b","text":"t"})"_ba << false << QString();
    QTest::newRow("no text") << R"({"botId":"b","role":"USER"})"_ba << false << QString();
    QTest::newRow("text a number") << R"({"botId":"b","role":"USER","text":1})"_ba << false << QString();
    QTest::newRow("no botId") << R"({"role":"USER","text":"t"})"_ba << false << QString();
    QTest::newRow("a gloss without gloss")
        << R"({"botId":"b","role":"USER","text":"t","words":[{"text":"t","gloss":"g"},{"text":"t"}]})"_ba
        << false << QString();
    QTest::newRow("words an object") << R"({"botId":"b","role":"USER","text":"t","words":{}})"_ba << false
                                     << QString();
}

void StateFileTest::messageReading() {
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    QFETCH(QString, expectedSource);
    const auto read = readFrom<ChatMessage>(json, readChatMessage);
    QCOMPARE(read.ok(), readable);
    if (readable)
        QCOMPARE(rawValue(read->source), expectedSource);
}

void StateFileTest::messageDefaultsWhenKeysAreMissing() {
    // The time is taken before the read, so the fallback time must fall between this and a later
    // clock reading.
    const qint64 before = nowMillis();
    const auto minimal =
        readFrom<ChatMessage>(R"({"botId":"b","role":"ASSISTANT","text":"hi"})", readChatMessage);
    QVERIFY(minimal.ok());
    // The fresh id is a 36-character lower-case form.
    QCOMPARE(minimal->id, minimal->id.toLower());
    QCOMPARE(minimal->id.size(), 36);
    QVERIFY(minimal->words.isEmpty());
    QVERIFY(minimal->createdAt >= before && minimal->createdAt <= nowMillis());
    QVERIFY(minimal->language.isEmpty());
    QCOMPARE(minimal->source, MessageSource::provider);

    // Each row gives the createdAt text and the time it must read as, or none when the reader has
    // to fall back to the time of reading.
    struct Row {
        QByteArray createdAt;
        std::optional<qint64> exact; // none: the time of reading
    };
    // A string, a fraction or a boolean falls back. Integers read exactly, including both 64-bit
    // limits and 2^53 + 1 = 9007199254740993, which a double cannot hold, so the value is not read
    // through a double. 1.7e12 is a whole number and reads as 1700000000000; 2^63 is one past the
    // largest qint64 and falls back.
    const Row rows[] = {{"\"1700000000000\"", std::nullopt},
                        {"1.5", std::nullopt},
                        {"true", std::nullopt},
                        {"1700000000000", 1700000000000},
                        {"1.7e12", 1700000000000},
                        {"9223372036854775807", std::numeric_limits<qint64>::max()},
                        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
                        {"9007199254740993", 9007199254740993},
                        {"9223372036854775808", std::nullopt}};
    for (const Row &row : rows) {
        const auto read = readFrom<ChatMessage>(
            R"({"id":"","botId":"b","role":"USER","text":"t","createdAt":)" + row.createdAt + '}',
            readChatMessage);
        // Every row reads: a bad time never fails the message.
        QVERIFY(read.ok());
        QCOMPARE(read->id, QString()); // an empty id is kept
        if (row.exact)
            QCOMPARE(read->createdAt, *row.exact);
        else
            QVERIFY2(read->createdAt >= before && read->createdAt <= nowMillis(), row.createdAt.constData());
    }
}

// Each row is one message that the state reader, decodeStoredState, must read or reject exactly as
// the record reader does on the same text: repeated members, nulls, containers in scalar keys,
// unknown nested keys, odd times and odd word lists.
void StateFileTest::stateReaderReadsMessagesAsTheRecordReader_data() {
    QTest::addColumn<QByteArray>("message");
    const QByteArray base = R"("botId":"b","role":"ASSISTANT","text":"t")";
    QTest::newRow("minimal") << "{" + base + "}";
    QTest::newRow("every field")
        << R"({"id":"i","botId":"b","role":"USER","text":"t","words":[{"text":"a","gloss":"b"}],)"
           R"("createdAt":5,"source":"DEMO","language":"fr"})"_ba;
    QTest::newRow("first of a repeated member counts")
        << R"({"botId":"b","botId":1,"role":"USER","role":"X","text":"t","text":[],"id":"x","id":"y"})"_ba;
    // A null first member is put before a later string of the same name.
    QTest::newRow("a repeated null stays missing") << R"({"botId":null,"botId":"b","role":"USER","text":"t"})"_ba;
    QTest::newRow("null members") << "{" + base + R"(,"id":null,"words":null,"createdAt":null,"language":null})";
    QTest::newRow("containers in scalar members")
        << "{" + base + R"(,"id":{"a":[1]},"createdAt":[2],"source":{},"language":[["x"]]})";
    QTest::newRow("unknown members with nesting")
        << R"({"x":{"botId":"no","words":[1]},"y":[[{"text":1}]],)" + base + R"(,"z":null})";
    QTest::newRow("whole and fractional times") << "{" + base + R"(,"createdAt":1.7e12})";
    QTest::newRow("fractional time") << "{" + base + R"(,"createdAt":1.5})";
    QTest::newRow("time beyond 64 bits") << "{" + base + R"(,"createdAt":9223372036854775808})";
    QTest::newRow("glosses with extra and repeated members")
        << "{" + base + R"(,"words":[{"gloss":"g","x":[1],"text":"a","text":2},{"text":"c","gloss":"d"}]})";
    QTest::newRow("a gloss with null gloss") << "{" + base + R"(,"words":[{"text":"a","gloss":null}]})";
    QTest::newRow("a gloss that is an array") << "{" + base + R"(,"words":[["a"]]})";
    QTest::newRow("a gloss that is a string") << "{" + base + R"(,"words":["a"]})";
    QTest::newRow("words a string") << "{" + base + R"(,"words":"a"})";
    QTest::newRow("words an object") << "{" + base + R"(,"words":{"text":"a"}})";
    QTest::newRow("repeated words: the first counts")
        << "{" + base + R"(,"words":[{"text":"a","gloss":"b"}],"words":[1]})";
    QTest::newRow("repeated words: a bad first counts")
        << "{" + base + R"(,"words":[1],"words":[{"text":"a","gloss":"b"}]})";
    QTest::newRow("no botId") << R"({"role":"USER","text":"t"})"_ba;
    QTest::newRow("bad role and bad words") << R"({"botId":"b","role":"BOT","text":"t","words":{}})"_ba;
    QTest::newRow("not an object") << "[1]"_ba;
    QTest::newRow("a string") << "\"m\""_ba;
}

void StateFileTest::stateReaderReadsMessagesAsTheRecordReader() {
    QFETCH(QByteArray, message);
    const QByteArray good = R"({"id":"g","botId":"b","role":"USER","text":"ok","createdAt":1})";
    // The message between two good ones, in the document's own array and in a repeated one.
    const QByteArray document = R"({"messages":[)" + good + "," + message + "," + good +
                                R"(],"messages":[1],"theme":"DARK"})";
    // decodeStoredState reads the text directly, while recordReaderReading goes through a full
    // parse first.
    const auto read = decodeStoredState(document);
    const auto expected = recordReaderReading(document);
    // Both readers must agree on success and, on failure, give the same message.
    QCOMPARE(read.ok(), expected.ok());
    QCOMPARE(read.error(), expected.error());
    if (!read.ok())
        return;
    // The theme after the repeated key still reads.
    QCOMPARE(read->messages.size(), 3);
    QCOMPARE(read->theme, ThemeChoice::dark);
    // A missing id or time is made fresh at each reading; everything else is the same.
    ChatMessage a = read->messages[1];
    ChatMessage b = expected->messages[1];
    // Without a given id each reader makes its own, so the ids are made equal before comparing;
    // times within a minute of each other are taken as the two fallback times of reading.
    if (!message.contains("\"id\":\""))
        a.id = b.id;
    if (std::abs(a.createdAt - b.createdAt) < 60000)
        a.createdAt = b.createdAt;
    QCOMPARE(a, b);
    QCOMPARE(read->messages[0], expected->messages[0]);
    QCOMPARE(read->messages[2], expected->messages[2]);
}

void StateFileTest::writtenMessagesReadAsTheRecordReader_data() {
    // Messages after the first one, in the exact form the writer gives them, are read straight
    // from the text; anything else in that place must still read (or fail) as the parser reads it.
    QTest::addColumn<QByteArray>("message");
    // Builds a message with its keys in ascending order, the form the writer gives, and splices
    // createdAt, text and words in as raw JSON text. The rows put boundary and malformed values in
    // those places, such as a 19-digit time, a leading zero, an exponent, bad escapes, a raw tab
    // or a cut-off gloss list.
    auto written = [](const QByteArray &createdAt, const QByteArray &text, const QByteArray &words,
                      const QByteArray &role = "ASSISTANT", const QByteArray &source = "PROVIDER") -> QByteArray {
        return R"({"botId":"b","createdAt":)" + createdAt + R"(,"id":"m","language":"fr","role":")" + role +
               R"(","source":")" + source + R"(","text":")" + text + R"(","words":)" + words + "}";
    };
    QTest::newRow("plain") << written("17", "hello", "[]");
    QTest::newRow("user and demo") << written("0", "hi", "[]", "USER", "DEMO");
    // Two messages stand in the middle here; -0 is valid JSON for zero.
    QTest::newRow("negative and zero times") << written("-123", "t", "[]") + "," + written("-0", "t", "[]");
    QTest::newRow("time of 18 digits") << written("999999999999999999", "t", "[]");
    QTest::newRow("time of 19 digits") << written("9223372036854775807", "t", "[]");
    QTest::newRow("time beyond 64 bits") << written("9223372036854775808", "t", "[]");
    // A leading zero is not valid JSON, so this row and the other malformed ones check that the
    // text is rejected, or read, exactly as the full parser does.
    QTest::newRow("time with a leading zero") << written("012", "t", "[]");
    QTest::newRow("fractional time") << written("1.5", "t", "[]");
    QTest::newRow("time with an exponent") << written("1e3", "t", "[]");
    QTest::newRow("glosses") << written("1", "día", R"([{"gloss":"day","text":"día"},{"gloss":"b","text":"a"}])");
    // Every JSON escape, including \/ and escaped control characters, must decode as the parser
    // decodes it.
    QTest::newRow("escapes") << written("1", R"(a\"b\\c\/d\b\f\n\r\t\u0000\u001f\u00e9\u20AC)", "[]");
    QTest::newRow("escaped surrogate pair") << written("1", R"(\ud83d\ude00)", "[]");
    // Lone surrogates written as escapes; here too the state reader must follow the record reader.
    QTest::newRow("lone escaped surrogates") << written("1", R"(\udc00 \ud800x)", "[]");
    QTest::newRow("unknown escape") << written("1", R"(\x)", "[]");
    QTest::newRow("short unicode escape") << written("1", R"(\u12)", "[]");
    // A raw tab inside a string is not valid JSON.
    QTest::newRow("raw control character") << written("1", "a\tb", "[]");
    QTest::newRow("long text") << written("1", QByteArray(300, 'x') + "é" + QByteArray(40, 'y'), "[]");
    QTest::newRow("unknown source") << written("1", "t", "[]", "USER", "BOT");
    QTest::newRow("unknown role") << written("1", "t", "[]", "BOT", "USER");
    // A blank before the message breaks the writer's exact form but is still valid JSON.
    QTest::newRow("space after a comma") << " " + written("1", "t", "[]");
    QTest::newRow("bad gloss") << written("1", "t", R"([{"gloss":"g"}])");
    QTest::newRow("trailing comma") << written("1", "t", "[]") + ",";
    QTest::newRow("cut short") << written("1", "t", "[{\"gloss\":\"g\",\"text\":\"");
}

void StateFileTest::writtenMessagesReadAsTheRecordReader() {
    QFETCH(QByteArray, message);
    const QByteArray first = R"({"botId":"b","createdAt":1,"id":"f","language":"","role":"USER","source":"USER",)"
                             R"("text":"first","words":[]})";
    // The message stands once between two writer-form messages with another key after the array,
    // and once last before the array closes.
    const QByteArray documents[] = {
        R"({"messages":[)" + first + "," + message + "," + first + R"(],"theme":"DARK"})",
        R"({"messages":[)" + first + "," + message + "]}",
    };
    for (const QByteArray &document : documents) {
        const auto read = decodeStoredState(document);
        rapidjson::Document reference;
        // Text that is not JSON makes the record reader fail with an empty error, so error texts
        // are compared only when the text parses.
        const bool parsed = parseJson(document, reference);
        const auto expected = recordReaderReading(document);
        QCOMPARE(read.ok(), expected.ok());
        if (parsed)
            QCOMPARE(read.error(), expected.error());
        if (!read.ok())
            continue;
        QCOMPARE(read->messages.size(), expected->messages.size());
        for (qsizetype i = 0; i < read->messages.size(); ++i) {
            ChatMessage a = read->messages[i];
            const ChatMessage &b = expected->messages[i];
            // A time that does not read is the time of reading, which differs between readings.
            const qint64 now = nowMillis();
            // Both times must be near now before they are taken as fallbacks; an exact time on one
            // side only still fails the comparison.
            if (std::abs(a.createdAt - now) < 60000 && std::abs(b.createdAt - now) < 60000)
                a.createdAt = b.createdAt;
            QCOMPARE(a, b);
        }
        // The bytes read in place give the same state.
        QByteArray buffer = document;
        StateDocument inPlace;
        QVERIFY(parseStateInPlace(buffer, inPlace));
        const auto again = readStoredState(inPlace);
        QVERIFY(again.ok());
        // For the in-place reading only the message count and the last text are compared.
        QCOMPARE(again->messages.size(), read->messages.size());
        QCOMPARE(again->messages.last().text, read->messages.last().text);
    }
}

void StateFileTest::longHistoriesReadInPartsAsInOneGo_data() {
    // A history of several megabytes is read on several threads, in parts cut before messages in
    // the writer's form. One message in another form, at some place in the history, must read (or
    // fail) exactly as the record reader reads the whole document.
    QTest::addColumn<QByteArray>("odd");
    QTest::addColumn<double>("at"); // where in the history, as a fraction of it
    // spaced begins with a blank, reordered puts id first, badRole has an unknown role that fails
    // the document, and lookalike carries the text of a message boundary inside an escaped string.
    const QByteArray spaced = R"( {"botId":"b","createdAt":5,"id":"s","language":"fr","role":"USER","source":"USER",)"
                              R"("text":"spaced","words":[]})";
    const QByteArray reordered = R"({"id":"r","botId":"b","createdAt":5,"language":"fr","role":"USER",)"
                                 R"("source":"USER","text":"keys in another order","words":[]})";
    const QByteArray badRole = R"({"botId":"b","createdAt":5,"id":"x","language":"fr","role":"BOT","source":"USER",)"
                               R"("text":"t","words":[]})";
    // Text that looks like a cut: inside a string its quotes are escaped, so it is none.
    const QByteArray lookalike = R"({"botId":"b","createdAt":5,"id":"l","language":"fr","role":"USER","source":"USER",)"
                                 R"("text":"},{\"botId\":\"z\",\"createdAt\":1}","words":[]})";
    // An empty odd value leaves every message in the writer's form, and oddIndex stays -1.
    QTest::newRow("all in the writer's form") << QByteArray() << 0.0;
    QTest::newRow("white space near the start") << spaced << 0.05;
    QTest::newRow("keys in another order in the second part") << reordered << 0.4;
    QTest::newRow("keys in another order in the last part") << reordered << 0.9;
    QTest::newRow("unreadable message in a later part") << badRole << 0.6;
    QTest::newRow("text that looks like a cut") << lookalike << 0.5;
    QTest::newRow("odd last message") << spaced << 1.0;
}

void StateFileTest::longHistoriesReadInPartsAsInOneGo() {
    QFETCH(QByteArray, odd);
    QFETCH(double, at);
    constexpr int count = 24000; // about 6 MB
    // At gives the place as a fraction of count, clamped so 1.0 lands on the last message: 0.4
    // gives 9600 and 1.0 gives 23999.
    const int oddIndex = odd.isEmpty() ? -1 : std::min(count - 1, int(at * count));
    QByteArray document = R"({"messages":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            document += ',';
        if (i == oddIndex) {
            document += odd;
            continue;
        }
        const QByteArray n = QByteArray::number(i);
        // Each regular message is in the writer's form with ascending keys: seven bot ids in turn,
        // alternating roles, escaped accented and Japanese text plus 150 filler bytes, and a gloss
        // on every third message (i % 3 == 0).
        document += R"({"botId":"bot)" + QByteArray::number(i % 7) + R"(","createdAt":)" + QByteArray::number(1700000000000 + i) +
                    R"(,"id":"m)" + n + R"(","language":"ja","role":")" + (i % 2 ? "ASSISTANT" : "USER") +
                    R"(","source":"USER","text":"message )" + n + R"( \u00e9t\u00e9 \"quoted\" \u65e5\u672c\u8a9e )" +
                    QByteArray(150, 'x') + R"(","words":)" + (i % 3 ? R"([])" : R"([{"gloss":"day","text":"\u65e5"}])") + "}";
    }
    // More keys follow the array, so the parts must end exactly where the array closes for the
    // nudges and the theme to read.
    document += R"(],"nudges":[{"botId":"bot1","createdAt":1}],"theme":"DARK"})";

    const auto read = decodeStoredState(document);
    const auto expected = recordReaderReading(document);
    QVERIFY(expected.ok() || !expected.error().isEmpty()); // the text itself parses
    QCOMPARE(read.ok(), expected.ok());
    QCOMPARE(read.error(), expected.error());
    if (!read.ok())
        return;
    QCOMPARE(read->messages.size(), expected->messages.size());
    for (qsizetype i = 0; i < read->messages.size(); ++i) {
        // Messages are compared one at a time, so a failure names the first index that differs
        // instead of printing two 24000-message lists.
        if (read->messages[i] != expected->messages[i])
            QFAIL(qPrintable(QStringLiteral("message %1 differs").arg(i)));
    }
    QCOMPARE(read->theme, expected->theme);
}

void StateFileTest::meaningAndTextSettingsReading() {
    // A meaning needs its text: a non-string among the alternatives empties them instead of
    // failing, while missing text fails.
    const auto meaning = readFrom<Meaning>(R"({"text":"cat"})", readMeaning);
    QCOMPARE(meaning.value(), (Meaning{u"cat"_s, {}}));
    QCOMPARE(readFrom<Meaning>(R"({"text":"cat","alternatives":["a",1]})", readMeaning).value(),
             (Meaning{u"cat"_s, {}}));
    QVERIFY(!readFrom<Meaning>(R"({"alternatives":["a"]})", readMeaning).ok());

    // Each text setting reads on its own: a string size is dropped while the reading gap beside it
    // is kept, and an empty object gives all defaults.
    const auto size20 = readFrom<TextSettings>(R"({"textSize":20})", readTextSettings);
    QCOMPARE(size20.value(), (TextSettings{.textSize = 20.0}));
    QCOMPARE(readFrom<TextSettings>(R"({"textSize":"20","readingGap":2.5})", readTextSettings).value(),
             (TextSettings{.readingGap = 2.5}));
    QCOMPARE(readFrom<TextSettings>("{}", readTextSettings).value(), TextSettings());
}

// expectedChange holds only the fields a row changes, and stateReading applies only
// speechLanguage, nextNudgeAt, theme and textSettings to a default state. A map with one bad entry
// is dropped whole, so it stays at its default. Wrong-typed scalars, nulls and unknown keys also
// read as defaults.
void StateFileTest::stateReading_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("expectedChange"); // fields that differ from the default state, as JSON
    QTest::newRow("empty object") << "{}"_ba
                                  << "{}"_ba;
    QTest::newRow("unknown theme") << R"({"theme":"SEPIA","speechLanguage":"fr"})"_ba
                                   << R"({"speechLanguage":"fr"})"_ba;
    // The string "2" spoils the whole lastReadAt map, while nextNudgeAt beside it reads.
    QTest::newRow("one string among read marks")
        << R"({"lastReadAt":{"a":1,"b":"2"},"nextNudgeAt":{"a":5}})"_ba
        << R"({"nextNudgeAt":{"a":5}})"_ba;
    QTest::newRow("fractional read mark") << R"({"lastReadAt":{"a":1.5}})"_ba
                                          << "{}"_ba;
    QTest::newRow("a cache entry without text")
        << R"({"translationCache":{"k":{"text":"t"},"bad":{"alternatives":[]}},"theme":"DARK"})"_ba
        << R"({"theme":"DARK"})"_ba;
    QTest::newRow("null and missing booleans") << R"({"notificationsEnabled":null})"_ba
                                               << "{}"_ba;
    QTest::newRow("wrong-typed scalars")
        << R"({"botsCanStartConversations":1,"wordTranslations":"no","speechLanguage":3,"theme":null})"_ba
        << "{}"_ba;
    QTest::newRow("text settings a string") << R"({"textSettings":"big"})"_ba
                                            << "{}"_ba;
    QTest::newRow("text settings partly readable")
        << R"({"textSettings":{"textSize":"big","lineSpacing":2}})"_ba
        << R"({"textSettings":{"lineSpacing":2}})"_ba;
    QTest::newRow("profile, bots and messages null") << R"({"profile":null,"bots":null,"messages":null})"_ba
                                                     << "{}"_ba;
    // Keys named like old settings are skipped as any unknown key is.
    QTest::newRow("legacy keys are just unknown keys")
        << R"({"provider":"x","notificationPreferences":{}})"_ba
        << "{}"_ba;
    // The unknown key nests 100000 levels deep, and the theme after it must still read.
    QTest::newRow("deep nesting in an unknown key")
        << "{\"extra\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + ",\"theme\":\"LIGHT\"}"
        << R"({"theme":"LIGHT"})"_ba;
}

void StateFileTest::stateReading() {
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, expectedChange);
    const auto read = decodeStoredState(json);
    QVERIFY2(read.ok(), qPrintable(read.error()));

    // The expected state is built with the readers under test, so each change text must itself
    // read cleanly.
    StoredState expected;
    const rapidjson::Document change = parsed(expectedChange);
    if (const auto *v = jsonMember(change, "speechLanguage"))
        expected.speechLanguage = jsonString(*v);
    if (const auto *v = jsonMember(change, "nextNudgeAt"))
        expected.nextNudgeAt = readInt64Map(*v).value();
    if (const auto *v = jsonMember(change, "theme"))
        expected.theme = readEnum<ThemeChoice>(*v).value();
    if (const auto *v = jsonMember(change, "textSettings"))
        expected.textSettings = readTextSettings(*v).value();
    QCOMPARE(read.value(), expected);
}

// Unlike damaged maps and scalars, these fail the whole document: text that is not JSON, invalid
// UTF-8, a lone surrogate escape, NaN, a profile or contact list of the wrong shape, or one bad
// contact or message among good ones.
void StateFileTest::unreadableDocuments_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("array") << "[]"_ba;
    QTest::newRow("string") << "\"state\""_ba;
    QTest::newRow("truncated") << R"({"bots":[)"_ba;
    QTest::newRow("trailing garbage") << "{} x"_ba;
    // C3 must be followed by a continuation byte, and 28 is not one.
    QTest::newRow("invalid UTF-8") << "{\"speechLanguage\":\"\xC3\x28\"}"_ba;
    QTest::newRow("lone surrogate escape") << R"({"speechLanguage":"\ud800"})"_ba;
    QTest::newRow("NaN") << R"({"textSettings":{"textSize":NaN}})"_ba;
    QTest::newRow("profile not an object") << R"({"profile":[]})"_ba;
    QTest::newRow("profile with bad interests") << R"({"profile":{"interests":[1]}})"_ba;
    QTest::newRow("bots an object") << R"({"bots":{}})"_ba;
    QTest::newRow("one bad contact") << R"({"bots":[{"displayName":"A"}]})"_ba;
    QTest::newRow("messages a string") << R"({"messages":"none"})"_ba;
    QTest::newRow("one message with a bad role")
        << R"({"messages":[{"botId":"b","role":"USER","text":"ok"},{"botId":"b","role":"BOT","text":"x"}]})"_ba;
}

void StateFileTest::unreadableDocuments() {
    QFETCH(QByteArray, json);
    const auto read = decodeStoredState(json);
    QVERIFY(!read.ok());
    QVERIFY(!read.error().isEmpty());
}

// The readable rows sit at the edges of UTF-8: the lowest two- and four-byte forms, the code
// points on either side of the surrogate range, U+FFFF and U+10FFFF. Overlong forms, encoded
// surrogates, lead bytes past F4, stray or missing continuation bytes and raw control characters
// below 0x20 fail, while DEL, 0x7F, is allowed.
void StateFileTest::encodingIsCheckedStrictly_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");
    // Each sequence stands in a message text, once early and once past 16 plain bytes.
    QTest::newRow("two bytes, lowest") << "\xC2\x80"_ba << true;
    QTest::newRow("last before surrogates") << "\xED\x9F\xBF"_ba << true;
    QTest::newRow("first after surrogates") << "\xEE\x80\x80"_ba << true;
    QTest::newRow("U+FFFF") << "\xEF\xBF\xBF"_ba << true;
    QTest::newRow("four bytes, lowest") << "\xF0\x90\x80\x80"_ba << true;
    QTest::newRow("U+10FFFF") << "\xF4\x8F\xBF\xBF"_ba << true;
    QTest::newRow("overlong two bytes") << "\xC0\x80"_ba << false;
    QTest::newRow("overlong C1") << "\xC1\xBF"_ba << false;
    QTest::newRow("overlong three bytes") << "\xE0\x80\x80"_ba << false;
    QTest::newRow("overlong four bytes") << "\xF0\x80\x80\x80"_ba << false;
    QTest::newRow("encoded surrogate") << "\xED\xA0\x80"_ba << false;
    QTest::newRow("above U+10FFFF") << "\xF4\x90\x80\x80"_ba << false;
    QTest::newRow("lead F5") << "\xF5\x80\x80\x80"_ba << false;
    QTest::newRow("lone continuation") << "\x80"_ba << false;
    QTest::newRow("cut short") << "\xE2\x82"_ba << false;
    QTest::newRow("no continuation") << "\xE2\x28\xA1"_ba << false;
    QTest::newRow("control 0x1A") << "\x1A"_ba << false;
    QTest::newRow("control 0x1F") << "\x1F"_ba << false;
    QTest::newRow("control 0x19") << "\x19"_ba << false;
    QTest::newRow("DEL") << "\x7F"_ba << true;
}

void StateFileTest::encodingIsCheckedStrictly() {
    QFETCH(QByteArray, text);
    QFETCH(bool, readable);
    const QByteArray message = R"({"botId":"b","createdAt":1,"id":"i","language":"","role":"USER","source":"USER",)"
                               R"("text":")";
    // The first message puts the padding before the sequence and the second puts it after, so the
    // sequence is met both at the start of a text and after 40 plain bytes.
    for (const QByteArray &before : {QByteArray(), QByteArray(40, 'x')}) {
        const QByteArray document = R"({"messages":[)" + message + before + text + R"(","words":[]},)" + message +
                                    text + before + R"(","words":[]}]})";
        const auto read = decodeStoredState(document);
        QCOMPARE(read.ok(), readable);
        rapidjson::Document reference;
        // The state reader must accept exactly what the JSON parser accepts.
        QCOMPARE(parseJson(document, reference), readable);
        if (readable)
            QCOMPARE(read->messages.last().text, QString::fromUtf8(text + before));
        else
            QVERIFY(read.error().startsWith(u"Invalid JSON at offset"_s));
        // The end of the document falls inside the sequence, too.
        QVERIFY(!decodeStoredState(document.left(document.indexOf(text) + 1)).ok());
    }
}

void StateFileTest::repeatedContactIdsKeepTheFirst_data() {
    QTest::addColumn<bool>("fromService");
    QTest::newRow("state file") << false;
    QTest::newRow("service's answer") << true;
}

// Repeated ids are handled the same way in the state file and in the service's answer, which wraps
// the state.
void StateFileTest::repeatedContactIdsKeepTheFirst() {
    QFETCH(bool, fromService);
    const StoredState original = SampleState::full();
    // The sample needs two contacts and messages for the first one, or the copies below would
    // check nothing.
    QVERIFY(original.bots.size() >= 2);
    QVERIFY(!original.messagesFor(original.bots[0].id).isEmpty());
    // Later contacts with the ids of the first two, one of them between the two.
    StoredState repeated = original;
    BotProfile second = original.bots[0];
    second.displayName = u"Second of the first id"_s;
    BotProfile third = original.bots[1];
    third.displayName = u"Second of the second id"_s;
    // The copy of the first contact goes between the original first and second, and the copy of
    // the second goes at the end, so a repeat is met both next to its original and far from it.
    repeated.bots.insert(1, second);
    repeated.bots.append(third);
    const QByteArray bytes = encodeStoredState(repeated);

    // Each repeated id must log its warning; the messages are registered before decoding, and a
    // registered message that never appears fails the test.
    for (const BotProfile &bot : {original.bots[0], original.bots[1]}) {
        const QByteArray line =
            "The state lists the contact " + bot.id.toUtf8() + " more than once; only the first one is kept.";
        QTest::ignoreMessage(QtWarningMsg, line.constData());
    }
    StoredState read;
    if (fromService) {
        // decodeState reads an object with the state under "state" and an updatedAt, and its state
        // field is dereferenced directly.
        read = *VerblyAPI::decodeState("{\"state\":" + bytes + ",\"updatedAt\":3}").state;
    } else {
        JsonResult<StoredState> decoded = decodeStoredState(bytes);
        QVERIFY2(decoded.ok(), qPrintable(decoded.error()));
        read = std::move(decoded).value();
    }
    // One contact per id, the first of each; everything else, the messages included, as written.
    QCOMPARE(read.bots.size(), original.bots.size());
    for (qsizetype i = 0; i < original.bots.size(); ++i)
        QCOMPARE(read.bots[i], original.bots[i]);
    QCOMPARE(read.messages.size(), original.messages.size());
    // Messages of the repeated ids stay, so the whole read state equals the original.
    QVERIFY(read == original);
}

void StateFileTest::fullStateRoundTripsExactly() {
    // The sample holds times beyond 2^53, among other values.
    const StoredState state = SampleState::full();
    const QByteArray bytes = encodeStoredState(state);
    const auto read = decodeStoredState(bytes);
    QVERIFY2(read.ok(), qPrintable(read.error()));
    QCOMPARE(read.value(), state);
    // 2^62 + 1 = 4611686018427387905 needs more than the 53 bits a double keeps, so it survives
    // only if it is written and read as an integer; 9007199254740993 is 2^53 + 1, for the same
    // reason.
    QCOMPARE(read->messages.first().createdAt, (qint64(1) << 62) + 1);
    QCOMPARE(read->lastReadAt.value(u"bot-2"_s), 9007199254740993);
    QVERIFY(bytes.contains("\"createdAt\":4611686018427387905"));
    // Encoding the read state gives the very same bytes, and a default state round-trips as well.
    QCOMPARE(encodeStoredState(read.value()), bytes);

    QCOMPARE(decodeStoredState(encodeStoredState(StoredState())).value(), StoredState());
}

// Unknown keys are dropped at every level: at the top, in a message and in a word.
void StateFileTest::writerWritesEveryKeyAndDropsUnknownOnes() {
    const auto read = decodeStoredState(
        R"({"unknown":1,"messages":[{"botId":"b","role":"USER","text":"t","extra":true,"words":[{"text":"a","gloss":"b","x":0}]}]})");
    QVERIFY(read.ok());
    const QByteArray written = encodeStoredState(read.value());
    QVERIFY(!written.contains("unknown"));
    QVERIFY(!written.contains("extra"));
    QVERIFY(!written.contains("\"x\""));

    const rapidjson::Document document = parsed(written);
    // All twelve state keys must be written, in this ascending order, even though the input gave
    // only one of them.
    const QStringList stateKeys{u"bots"_s,
                                u"botsCanStartConversations"_s,
                                u"lastReadAt"_s,
                                u"messages"_s,
                                u"nextNudgeAt"_s,
                                u"notificationsEnabled"_s,
                                u"profile"_s,
                                u"speechLanguage"_s,
                                u"textSettings"_s,
                                u"theme"_s,
                                u"translationCache"_s,
                                u"wordTranslations"_s};
    QStringList keys;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it)
        keys << jsonString(it->name);
    QCOMPARE(keys, stateKeys);
    // A message is written with all eight of its keys although its input had only four known ones.
    QCOMPARE(document["messages"][0].MemberCount(), 8u);
    QCOMPARE(document["profile"].MemberCount(), 8u);
    QCOMPARE(document["textSettings"].MemberCount(), 4u);

    BotProfile bot{.displayName = u"A"_s, .speakingLevel = CefrLevel::b1};
    const rapidjson::Document contact = parsed(toJsonBytes(bot));
    // A contact has fifteen keys with a speaking level and fourteen without, because an empty
    // level is left out rather than written as null.
    QCOMPARE(contact.MemberCount(), 15u);
    bot.speakingLevel.reset();
    QCOMPARE(parsed(toJsonBytes(bot)).MemberCount(), 14u);
}

void StateFileTest::writerOutputIsCanonical() {
    StoredState state = SampleState::full();
    // Map keys whose UTF-16 order differs from their code point order.
    state.lastReadAt = {{u"\uFF21"_s, 1}, {u"😀"_s, 2}, {u"b"_s, 3}, {u"é"_s, 4}, {u"B"_s, 5}};
    const QByteArray bytes = encodeStoredState(state);
    // Output is compact, with no line breaks and no space after a colon, and keysAscending must
    // hold for the document.
    QVERIFY(!bytes.contains('\n'));
    QVERIFY(!bytes.contains(": "));
    const rapidjson::Document document = parsed(bytes);
    QVERIFY(keysAscending(document));
    QStringList order;
    for (auto it = document["lastReadAt"].MemberBegin(); it != document["lastReadAt"].MemberEnd(); ++it)
        order << jsonString(it->name);
    // In UTF-16 the emoji is a surrogate pair starting 0xD83D and sorts before U+FF21, while by
    // code point U+1F600 comes after it; the written order, B, b, é, U+FF21 and then the emoji, is
    // code point order, which is also UTF-8 byte order.
    QCOMPARE(order, (QStringList{u"B"_s, u"b"_s, u"é"_s, u"\uFF21"_s, u"😀"_s}));

    // The same value gives the same bytes, also after a copy and a round trip.
    const StoredState copy = state;
    QCOMPARE(encodeStoredState(copy), bytes);
}

void StateFileTest::writerKeepsTheDocumentValid() {
    StoredState state;
    // The language holds lone surrogates around a NUL: the writer must replace each lone surrogate
    // with U+FFFD and keep the NUL, as the check below shows.
    state.speechLanguage = QString(QChar(0xD800)) + u"x\u0000y"_s + QChar(0xDC00);
    // Every control character must come out escaped, 0x1A to 0x1F included.
    state.profile.about = u"quote \" backslash \\ control \u0001 \u001A \u001B \u001F emoji 😀"_s;
    // Neither NaN nor infinity can be written as a JSON number.
    state.textSettings.textSize = std::numeric_limits<double>::quiet_NaN();
    state.textSettings.lineSpacing = std::numeric_limits<double>::infinity();
    // The written text must still read, so every such value has to come out as valid JSON.
    const auto read = decodeStoredState(encodeStoredState(state));
    QVERIFY2(read.ok(), qPrintable(read.error()));
    QCOMPARE(read->speechLanguage, u"\uFFFDx\u0000y\uFFFD"_s);
    // Quotes, backslashes, control characters and the emoji come back unchanged.
    QCOMPARE(read->profile.about, state.profile.about);
    QCOMPARE(read->textSettings, TextSettings()); // not finite: written as null, read as the default
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(StateFileTest)
#include "tst_statefile.moc"
