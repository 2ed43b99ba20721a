// The chat client: the request it assembles, how it spaces and retries requests, and how it
// reads the model's answer. Runs against the local fake service with scaled-down timings.
#include "ChatClient.h"
#include "FakeService.h"
#include "Prompts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The account each request test signs in at the fake; the token it gets back is what every reply
// request is sent with.
const QString ana = u"ana@example.com"_s;

// The fixed-language contact the tests start from; the any-language helper copies it, so both
// differ only in the fields that helper sets.
BotProfile spanishContact() {
    BotProfile bot;
    bot.displayName = u"Lola"_s;
    bot.targetLanguage = u"Spanish"_s;
    bot.topic = u"Cooking"_s;
    return bot;
}

// The tests below expect this contact to be read as an any-language one, with the trailing space
// in its target language kept as written; speaking is the language it uses now, which may be
// empty.
BotProfile anyLanguageContact(const QString &speaking) {
    BotProfile bot = spanishContact();
    bot.targetLanguage = u"any language "_s;
    bot.speaking = speaking;
    return bot;
}

// The language defaults to an empty string, which the prompt rows use for a contact message stored
// without a language.
ChatMessage message(MessageRole role, const QString &text, const QString &language = {}) {
    ChatMessage m;
    m.role = role;
    m.text = text;
    m.language = language;
    return m;
}

// The practised language is written in lower case while the contacts say "Spanish", yet the
// request test expects the MEDIUM settings for that contact, so the lookup must ignore case.
UserProfile profileWith(ReplyLength length) {
    UserProfile profile;
    profile.displayName = u"Ana"_s;
    profile.languages = {LanguageSettings(u"spanish"_s, CefrLevel::b1, length)};
    return profile;
}

// A model's answer: a JSON object of text members, as the model is asked to write it.
QString modelJson(std::initializer_list<std::pair<QString, QString>> members) {
    // QJsonObject keeps its keys sorted, so the order the members are given in does not change the
    // text produced.
    QJsonObject object;
    for (const auto &[key, value] : members)
        object.insert(key, value);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

using Clock = std::chrono::steady_clock;

// duration_cast truncates toward zero, so 299.9 ms reads as 299; the one millisecond of slack in
// VERIFY_AT_LEAST covers this.
qint64 millisBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A time measured at the fake from an earlier moment. Its lower bound is exact: the later request
// cannot have started before it (a retry waits from the failure that the fake sent only after the
// earlier request arrived; a paced request from a moment the test took before starting it). Only
// the upper bound allows for a loaded machine.
#define VERIFY_AT_LEAST(actual, atLeast)                                                                     \
    QVERIFY2((actual) >= (atLeast)-1 && (actual) <= (atLeast) + 1000,                                        \
             qPrintable(u"%1 ms, expected at least %2 ms"_s.arg(actual).arg(atLeast)))

} // namespace

// QTest runs the private slots in the order declared; each test builds its own fake service and
// client, so no state passes from one test to the next.
class ChatClientTest : public QObject {
    Q_OBJECT
private slots:
    void promptHoldsSystemHistoryAndClosingInstruction();
    void promptSendsOnlyTheLastTwelveMessages();
    // QTest runs each _data slot first and then runs the test of the same name once per row,
    // giving it that row's values through QFETCH.
    void earlierContactMessagesAreSmallJsonObjects_data();
    void earlierContactMessagesAreSmallJsonObjects();
    void botReplyReadsTheModelText_data();
    void botReplyReadsTheModelText();
    void emptyVisibleReplyFails();

    void replySendsTokenLimitAndTemperatureOfTheContactsLanguage();
    void retryableFailuresAreTriedThreeTimesInAll();
    void retryAfterATransientFailureSucceeds();
    void nonRetryableFailuresAreNotTriedAgain_data();
    void nonRetryableFailuresAreNotTriedAgain();
    void concurrentRepliesStartPacedApart();
    void aFailedTryStillReservesItsSlot();
    void destroyingTheClientEndsAWaitingReply();
};

// ---- prompt ---------------------------------------------------------------------------------

void ChatClientTest::promptHoldsSystemHistoryAndClosingInstruction() {
    const BotProfile bot = spanishContact();
    const UserProfile profile = profileWith(ReplyLength::short_);

    // With an empty history the prompt is only the system turn and the reply instruction, which
    // wraps the user's new text.
    const QList<PromptMessage> empty = ChatClient::prompt(bot, profile, {}, u"¿Qué tal?"_s);
    QCOMPARE(empty.size(), 2);
    QCOMPARE(empty[0], PromptMessage(u"system"_s, Prompts::systemPrompt(bot, profile)));
    QCOMPARE(empty[1], PromptMessage(u"user"_s, Prompts::replyPrompt(bot, profile, u"¿Qué tal?"_s)));

    // A contact writing first ends with the first-message instruction; unanswered earlier
    // messages of the user are ordinary user turns, exactly as stored.
    const QList<ChatMessage> history{message(MessageRole::user, u"  hola\n"_s),
                                     message(MessageRole::user, u"¿estás?"_s)};
    // std::nullopt as the new text means the contact writes first, so the proactive prompt takes
    // the place of the reply prompt.
    const QList<PromptMessage> first = ChatClient::prompt(bot, profile, history, std::nullopt);
    QCOMPARE(first.size(), 4);
    QCOMPARE(first[1], PromptMessage(u"user"_s, u"  hola\n"_s));
    QCOMPARE(first[2], PromptMessage(u"user"_s, u"¿estás?"_s));
    QCOMPARE(first[3], PromptMessage(u"user"_s, Prompts::proactivePrompt(bot, profile)));
}

// With 20 stored messages, only numbers 8 to 19 are sent (20 - 12 = 8). The system turn before
// them and the closing turn after them make 14 turns in all.
void ChatClientTest::promptSendsOnlyTheLastTwelveMessages() {
    QList<ChatMessage> history;
    for (int i = 0; i < 20; ++i)
        history.append(message(MessageRole::user, QString::number(i)));
    const QList<PromptMessage> turns =
        ChatClient::prompt(spanishContact(), profileWith(ReplyLength::short_), history, u"next"_s);
    QCOMPARE(turns.size(), 14);
    for (int i = 0; i < 12; ++i)
        QCOMPARE(turns[i + 1].content, QString::number(8 + i));
}

void ChatClientTest::earlierContactMessagesAreSmallJsonObjects_data() {
    QTest::addColumn<BotProfile>("bot");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QByteArray>("json");
    // The Italian language stored with this message is dropped for a fixed-language contact; the
    // quote and the newline appear escaped in the compact JSON.
    QTest::newRow("fixed language: only the message")
        << spanishContact() << u"Hola \"Ana\"\nqué tal"_s << u"Italian"_s
        << QByteArray("{\"message\":\"Hola \\\"Ana\\\"\\nqu\xC3\xA9 tal\"}");
    QTest::newRow("any language: the stored language, untrimmed")
        << anyLanguageContact(u"French"_s) << u"Ciao"_s << u" Italian "_s
        << QByteArray("{\"message\":\"Ciao\",\"language\":\" Italian \"}");
    // A language made only of white space counts as blank, so the contact's current speaking
    // language is sent in its place.
    QTest::newRow("any language: blank language gives the one it speaks")
        << anyLanguageContact(u"French"_s) << u"Salut"_s << u" \n"_s
        << QByteArray("{\"message\":\"Salut\",\"language\":\"French\"}");
    // Even with nothing to fall back on, the language member is still written, with an empty
    // string.
    QTest::newRow("any language: blank language and nothing spoken yet")
        << anyLanguageContact(QString()) << u"Hi"_s << QString()
        << QByteArray("{\"message\":\"Hi\",\"language\":\"\"}");
}

// The single assistant message sits between the system turn and the closing turn, so it is
// turns[1] of 3.
void ChatClientTest::earlierContactMessagesAreSmallJsonObjects() {
    QFETCH(BotProfile, bot);
    QFETCH(QString, text);
    QFETCH(QString, language);
    QFETCH(QByteArray, json);
    const QList<ChatMessage> history{message(MessageRole::assistant, text, language)};
    const QList<PromptMessage> turns =
        ChatClient::prompt(bot, profileWith(ReplyLength::short_), history, u"x"_s);
    QCOMPARE(turns.size(), 3);
    QCOMPARE(turns[1].role, u"assistant"_s);
    // The comparison is on UTF-8 bytes, so escaping, member order and the absence of spaces must
    // all match exactly.
    QCOMPARE(turns[1].content.toUtf8(), json);
}

// ---- reading the answer ---------------------------------------------------------------------

void ChatClientTest::botReplyReadsTheModelText_data() {
    QTest::addColumn<bool>("anyLanguage");
    QTest::addColumn<QString>("model");
    QTest::addColumn<BotReply>("expected");
    const QString full = modelJson({{u"message"_s, u"Ciao!"_s},
                                    {u"remember"_s, u"has a cat"_s},
                                    {u"language"_s, u"Italian"_s},
                                    {u"level"_s, u"c1"_s}});
    // One model text serves both of the first rows: only an any-language contact takes over its
    // language and level, while remember is read for both.
    QTest::newRow("any language reads language and level")
        << true << full << BotReply{u"Ciao!"_s, u"Italian"_s, CefrLevel::c1, u"has a cat"_s};
    QTest::newRow("fixed language ignores language and level")
        << false << full << BotReply{u"Ciao!"_s, std::nullopt, std::nullopt, u"has a cat"_s};
    // Text after a valid level name is accepted: "b2+ (upper)" still yields B2.
    QTest::newRow("level with more after it")
        << true << modelJson({{u"message"_s, u"Hi"_s}, {u"level"_s, u"b2+ (upper)"_s}})
        << BotReply{u"Hi"_s, std::nullopt, CefrLevel::b2, std::nullopt};
    // A level that names none leaves the level unset; the reply itself still succeeds.
    QTest::newRow("level that names no level")
        << true << modelJson({{u"message"_s, u"Hi"_s}, {u"level"_s, u"x1"_s}})
        << BotReply{u"Hi"_s, std::nullopt, std::nullopt, std::nullopt};
    // Text that is not a JSON object is used whole as the message.
    QTest::newRow("plain text") << false << u"Just words"_s
                                << BotReply{u"Just words"_s, std::nullopt, std::nullopt, std::nullopt};
}

void ChatClientTest::botReplyReadsTheModelText() {
    QFETCH(bool, anyLanguage);
    QFETCH(QString, model);
    const BotProfile bot = anyLanguage ? anyLanguageContact(u"Italian"_s) : spanishContact();
    // QTEST fetches the "expected" column of the current row and compares it with the parsed
    // reply.
    QTEST(ChatClient::botReply(model, bot, 2), "expected");
}

void ChatClientTest::emptyVisibleReplyFails() {
    // A null text, a JSON object with an empty message, and text made only of white space all
    // count as an empty visible reply.
    for (const QString &model : {QString(), modelJson({{u"message"_s, QString()}}), u"  \n "_s}) {
        try {
            ChatClient::botReply(model, spanishContact(), 2);
            QFAIL(qPrintable(u"no error for "_s + model));
        } catch (const ProviderError &error) {
            // The status is 200 because the service answered normally; the failure comes only from
            // reading the text.
            QCOMPARE(error.status, 200);
            QCOMPARE(error.body, u"Empty reply"_s);
        }
    }
}

// ---- requests -------------------------------------------------------------------------------

void ChatClientTest::replySendsTokenLimitAndTemperatureOfTheContactsLanguage() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    fake.queueReplyTexts(
        {modelJson({{u"message"_s, u"uno\ndos\ntres"_s}, {u"remember"_s, u"likes paella"_s}})});
    VerblyAPI api(fake.url());
    ChatClient client(&api, Timings{}.scaled(0.1));

    const BotProfile bot = spanishContact();
    const UserProfile profile = profileWith(ReplyLength::medium);
    const QList<ChatMessage> history{message(MessageRole::assistant, u"¡Hola!"_s)};
    const auto outcome = awaitTask(client.reply(token, bot, profile, history, u"Hola Lola"_s));
    QVERIFY(outcome.succeeded());
    // MEDIUM: 130 tokens and two lines.
    QCOMPARE(outcome.value->reply, (BotReply{u"uno\ndos"_s, std::nullopt, std::nullopt, u"likes paella"_s}));
    QVERIFY(outcome.value->account);
    // The account returned with the answer already counts this reply.
    QCOMPARE(outcome.value->account->repliesToday, 1);

    const auto requests = fake.requests("POST", u"/v1/reply"_s);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(FakeService::replyMaxTokens(requests[0]), 130);
    // The temperature is checked as literal text in the request body, so the number has to be
    // serialised exactly as 0.6.
    QVERIFY(requests[0].body.contains("\"temperature\":0.6"));
    // The turns the fake received must equal what the static prompt builder produces for the same
    // input, so nothing is added or reordered between building and sending.
    QCOMPARE(FakeService::replyTurns(requests[0]), ChatClient::prompt(bot, profile, history, u"Hola Lola"_s));

    // A language the profile does not practise gets the default entry: SHORT, 80 tokens.
    BotProfile german = bot;
    german.targetLanguage = u"German"_s;
    QVERIFY(awaitTask(client.reply(token, german, profile, {}, u"Hallo"_s)).succeeded());
    const auto second = fake.requests("POST", u"/v1/reply"_s);
    // second[1] is the German request, since the request list also holds the earlier Spanish one.
    QCOMPARE(FakeService::replyMaxTokens(second[1]), 80);
}

void ChatClientTest::retryableFailuresAreTriedThreeTimesInAll() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // Four failures are scripted but only three requests are made. The error body "3" shows the
    // third answer was the last one read, and the fourth was never asked for.
    fake.script("POST", u"/v1/reply"_s,
                {FakeService::Answer(429, "1"), FakeService::Answer(429, "2"), FakeService::Answer(429, "3"),
                 FakeService::Answer(429, "4")});
    VerblyAPI api(fake.url());
    ChatClient client(&api, Timings{}.scaled(0.25)); // pacing 150 ms, waits 300 and 600 ms
    const auto outcome = awaitTask(client.reply(token, spanishContact(), {}, {}, u"hola"_s));
    const auto error = outcome.errorAs<ProviderError>();
    QVERIFY(error);
    QCOMPARE(error->status, 429);
    QCOMPARE(error->body, u"3"_s);

    const auto requests = fake.requests("POST", u"/v1/reply"_s);
    QCOMPARE(requests.size(), 3);
    // Retry gaps are measured between the arrivals at the fake, which come after each earlier
    // failure was sent, so these bounds cannot be undercut.
    VERIFY_AT_LEAST(millisBetween(requests[0].arrivedAt, requests[1].arrivedAt), 300);
    VERIFY_AT_LEAST(millisBetween(requests[1].arrivedAt, requests[2].arrivedAt), 600);
}

void ChatClientTest::retryAfterATransientFailureSucceeds() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    fake.script("POST", u"/v1/reply"_s,
                {FakeService::Answer(503), FakeService::Answer::drop(), FakeService::Answer::drop()});
    fake.queueReplyTexts({modelJson({{u"message"_s, u"por fin"_s}})});
    VerblyAPI api(fake.url());
    ChatClient client(&api, Timings{}.scaled(0.05));
    const auto outcome = awaitTask(client.reply(token, spanishContact(), {}, {}, u"hola"_s));
    QVERIFY(outcome.succeeded());
    QCOMPARE(outcome.value->reply.text, u"por fin"_s);
    // 503, then a transport failure (Qt sends a dropped request once more itself), then success.
    QCOMPARE(fake.requests("POST", u"/v1/reply"_s).size(), 4);
}

void ChatClientTest::nonRetryableFailuresAreNotTriedAgain_data() {
    QTest::addColumn<FakeService::Answer>("answer");
    QTest::addColumn<QString>("error");
    // 400, 401 and 402 each end the reply at once as a ProviderError carrying that status.
    QTest::newRow("400") << FakeService::Answer(400, "bad") << u"ProviderError"_s;
    QTest::newRow("401") << FakeService::Answer(401) << u"ProviderError"_s;
    QTest::newRow("402") << FakeService::Answer(402) << u"ProviderError"_s;
    // A content member that is a number instead of a string cannot be read as a reply, so it gives
    // a JsonError.
    QTest::newRow("unreadable answer") << FakeService::Answer::json(200, "{\"content\":7}") << u"JsonError"_s;
    const QJsonObject empty{{u"content"_s, modelJson({{u"message"_s, QString()}})}};
    QTest::newRow("no visible text") << FakeService::Answer::json(200, QJsonDocument(empty).toJson())
                                     << u"Empty reply"_s;
}

void ChatClientTest::nonRetryableFailuresAreNotTriedAgain() {
    QFETCH(FakeService::Answer, answer);
    QFETCH(QString, error);
    FakeService fake;
    const QString token = fake.signIn(ana);
    fake.script("POST", u"/v1/reply"_s, {answer});
    VerblyAPI api(fake.url());
    ChatClient client(&api, Timings{}.scaled(0.05));
    const auto outcome = awaitTask(client.reply(token, spanishContact(), {}, {}, u"hola"_s));
    QVERIFY(outcome.finished && outcome.error);
    if (error == u"JsonError"_s) {
        QVERIFY(outcome.errorAs<JsonError>());
    } else {
        const auto provider = outcome.errorAs<ProviderError>();
        QVERIFY(provider);
        // An empty reply arrives with status 200, so it is recognised by its body, not by its
        // status.
        if (error == u"Empty reply"_s)
            QCOMPARE(provider->body, error);
        else
            QCOMPARE(provider->status, answer.status);
    }
    // The short wait gives any unexpected retry time to reach the fake before the requests are
    // counted.
    QTest::qWait(50);
    QCOMPARE(fake.requests("POST", u"/v1/reply"_s).size(), 1);
}

void ChatClientTest::concurrentRepliesStartPacedApart() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    VerblyAPI api(fake.url());
    ChatClient client(&api, Timings{}.scaled(0.5)); // pacing 300 ms
    // The moment is taken before any reply is started, so it is a lower bound for every request's
    // slot.
    const Clock::time_point asked = Clock::now();
    QList<std::shared_ptr<TaskOutcome<ChatClient::Result>>> outcomes;
    for (int i = 0; i < 3; ++i)
        outcomes.append(startTask(client.reply(token, spanishContact(), {}, {}, QString::number(i))));
    QTRY_VERIFY_WITH_TIMEOUT(outcomes[0]->finished && outcomes[1]->finished && outcomes[2]->finished, 10000);
    for (const auto &outcome : outcomes)
        QVERIFY(outcome->succeeded());

    const auto requests = fake.requests("POST", u"/v1/reply"_s);
    QCOMPARE(requests.size(), 3);
    // They start in the order in which they were asked for.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(FakeService::replyTurns(requests[i]).last().content,
                 Prompts::replyPrompt(spanishContact(), {}, QString::number(i)));
    // Each start keeps to its reserved slot: t, t + 300 ms, t + 600 ms.
    VERIFY_AT_LEAST(millisBetween(asked, requests[0].arrivedAt), 0);
    VERIFY_AT_LEAST(millisBetween(asked, requests[1].arrivedAt), 300);
    VERIFY_AT_LEAST(millisBetween(asked, requests[2].arrivedAt), 600);
}

void ChatClientTest::aFailedTryStillReservesItsSlot() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // Only the first request is scripted to fail; the second gets the fake's ordinary answer.
    fake.script("POST", u"/v1/reply"_s, {FakeService::Answer(400)});
    VerblyAPI api(fake.url());
    ChatClient client(&api, Timings{}.scaled(0.5)); // pacing 300 ms
    const Clock::time_point asked = Clock::now();
    QVERIFY(awaitTask(client.reply(token, spanishContact(), {}, {}, u"a"_s)).errorAs<ProviderError>());
    // Even though the first reply failed, the second still waits for the slot after it, 300 ms
    // from the first start.
    QVERIFY(awaitTask(client.reply(token, spanishContact(), {}, {}, u"b"_s)).succeeded());
    const auto requests = fake.requests("POST", u"/v1/reply"_s);
    QCOMPARE(requests.size(), 2);
    VERIFY_AT_LEAST(millisBetween(asked, requests[1].arrivedAt), 300);
}

void ChatClientTest::destroyingTheClientEndsAWaitingReply() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    fake.script("POST", u"/v1/reply"_s, {FakeService::Answer(500)});
    VerblyAPI api(fake.url());
    // The client waits an hour before its next try: the deletion comes while it waits (or while
    // the 500 is still on its way), however slowly the machine runs, never after that try.
    Timings timings = Timings{}.scaled(0.25);
    timings.replyRetryDelays = {std::chrono::hours(1), std::chrono::hours(1)};
    // The client is allocated with new so that it can be deleted while its reply is still in the
    // middle of a wait.
    auto *client = new ChatClient(&api, timings);
    const auto outcome = startTask(client->reply(token, spanishContact(), {}, {}, u"hola"_s));
    QVERIFY(fake.waitForRequests(1));
    QTest::qWait(50); // the 500 has arrived
    // Deleting the client must end the waiting reply with ReplyCancelled instead of leaving it
    // unfinished.
    delete client;
    QTRY_VERIFY_WITH_TIMEOUT(outcome->finished, 5000);
    QVERIFY(outcome->errorAs<ReplyCancelled>());
    // The request list is read without a path filter, so the count of 1 also covers any other
    // request the client might have made after its deletion.
    QTest::qWait(400);
    QCOMPARE(fake.requests().size(), 1);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication without a GUI, whose event loop runs the network
// traffic and timers the tests wait on.
QTEST_GUILESS_MAIN(ChatClientTest)
#include "tst_chatclient.moc"
