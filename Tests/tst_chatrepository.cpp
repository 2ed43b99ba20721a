// The chat engine against the fake service: publication, read marks, the road of a message,
// its failures and retries, the debounced upload, and the session a reply belongs to.
#include "ChatClient.h"
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "SyncAnswering.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Answer = FakeService::Answer;

// The private steps the tests drive directly: a contact writing first, and a plain change.
struct ChatRepositoryTesting {
    static void contactWritesFirst(ChatRepository &repository, const QString &botId) {
        repository.respond(botId, std::nullopt);
    }
    template <typename Change> static bool update(ChatRepository &repository, Change change) {
        return repository.update(change);
    }
};

namespace {

const QString replyPath = u"/v1/reply"_s;
const QString anaEmail = RepositoryHarness::email;
const QString sentenceNoConnection = u"Couldn't reach Verbly. Check your connection and try again."_s;
const QString sentenceAllowance = u"You've used today's replies. More arrive tomorrow."_s;
const QString sentenceBusy = u"Verbly is busy right now. Try again in a moment."_s;
const QString sentenceNoAnswer = u"Verbly didn't answer this time. No fake reply was added."_s;

BotProfile contact(const QString &id, const QString &language = u"Spanish"_s) {
    BotProfile bot = Fixtures::contact(id, u"Lucía"_s, language);
    bot.personality = u"warm"_s;
    bot.styleNote = u"short sentences"_s;
    return bot;
}

ChatMessage message(const QString &botId, MessageRole role, const QString &text, qint64 createdAt) {
    return Fixtures::message(newID(), botId, text, createdAt, role);
}

StoredState stateWith(const QList<BotProfile> &bots, const QList<ChatMessage> &messages = {}) {
    StoredState s;
    s.bots = bots;
    s.messages = messages;
    return s;
}

// The model's text of a reply: the small JSON object the reply parser reads.
QString modelText(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
QString modelText(const QString &message) {
    return modelText(QJsonObject{{u"message"_s, message}});
}

// The shared harness with the steps of a turn.
struct Harness : RepositoryHarness {
    using RepositoryHarness::RepositoryHarness;

    // Waits until no contact is typing: the turn and any follow-up have ended.
    bool waitUntilQuiet(int timeoutMs = 5000) const {
        return QTest::qWaitFor([&] { return repository->typing().isEmpty(); }, timeoutMs);
    }
    QList<ChatMessage> conversation(const QString &botId) const {
        return repository->state().messagesFor(botId);
    }
    // A turn of the contact: answering the user's "Hola", or writing first.
    void startTurn(const QString &botId, bool contactsOwnTurn) {
        if (contactsOwnTurn)
            ChatRepositoryTesting::contactWritesFirst(*repository, botId);
        else
            repository->send(botId, u"Hola"_s);
    }
    // The reply requests made so far (the debounced upload talks to the service as well).
    QList<FakeService::Request> replies() const { return service.requests("POST", replyPath); }
    bool waitForReplies(qsizetype count) {
        return QTest::qWaitFor([&] { return replies().size() >= count; }, 5000);
    }
    // Makes every reply request fail with this answer.
    void failReplies(const Answer &answer) { service.server().setRoute("POST", replyPath, answer); }
};

qint64 msBetween(const FakeService::Request &a, const FakeService::Request &b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.arrivedAt - a.arrivedAt).count();
}

} // namespace

class ChatRepositoryTest : public QObject {
    Q_OBJECT

private slots:
    void replyIsStoredWithTheAccountAndTyping() {
        Harness h(stateWith({contact(u"b1"_s)}));
        h.service.queueReplyTexts(
            {modelText(QJsonObject{{u"message"_s, u"¡Hola!"_s}, {u"remember"_s, u"likes  tea"_s}})});
        QSignalSpy typing(h.repository.get(), &ChatRepository::typingChanged);
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);

        h.repository->send(u"b1"_s, u"  Hola, ¿qué tal?\n"_s);
        QVERIFY(h.repository->typing().contains(u"b1"_s));
        QVERIFY(h.waitUntilQuiet());

        const QList<ChatMessage> conversation = h.conversation(u"b1"_s);
        QCOMPARE(conversation.size(), 2);
        QCOMPARE(conversation[0].text, u"Hola, ¿qué tal?"_s);
        QCOMPARE(conversation[0].role, MessageRole::user);
        QCOMPARE(conversation[0].source, MessageSource::user);
        QCOMPARE(conversation[1].text, u"¡Hola!"_s);
        QCOMPARE(conversation[1].role, MessageRole::assistant);
        QCOMPARE(conversation[1].source, MessageSource::provider);
        QVERIFY(conversation[1].language.isEmpty());
        QVERIFY(conversation[1].id != conversation[0].id);
        QVERIFY(h.repository->state().lastReadAt.value(u"b1"_s) >= conversation[0].createdAt);
        QCOMPARE(h.repository->state().bot(u"b1"_s)->memories, QStringList{u"likes tea"_s});
        // The account of the answer, with the reply counted, reached the session.
        QCOMPARE(h.repository->account()->repliesToday, 1);
        QCOMPARE(h.repository->account(), std::optional(h.service.account(anaEmail)));
        QCOMPARE(typing.size(), 2);
        QCOMPARE(errors.size(), 0);

        const QList<FakeService::Request> requests = h.service.requests("POST", replyPath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].header("Authorization"), "Bearer " + h.token.toUtf8());
        QVERIFY(requests[0].body.contains("Hola, ¿qué tal?"));

        // Every change reached the state file.
        h.repository->flush();
        QCOMPARE(StateStore(h.dir.filePath(u"state.json"_s)).load(), h.repository->state());
    }

    void anyLanguageContactTakesTheLanguageAndLevelOfItsReply_data() {
        QTest::addColumn<QJsonObject>("model");
        QTest::addColumn<QString>("speaking");
        QTest::addColumn<std::optional<CefrLevel>>("level");
        QTest::addColumn<QString>("messageLanguage");
        QTest::newRow("names language and level")
            << QJsonObject{{u"message"_s, u"Ciao!"_s}, {u"language"_s, u"Italian"_s}, {u"level"_s, u"b1"_s}}
            << u"Italian"_s << std::optional(CefrLevel::b1) << u"Italian"_s;
        QTest::newRow("names nothing") << QJsonObject{{u"message"_s, u"¡Hola!"_s}} << u"Spanish"_s
                                       << std::optional(CefrLevel::a2) << u"Spanish"_s;
    }
    void anyLanguageContactTakesTheLanguageAndLevelOfItsReply() {
        QFETCH(QJsonObject, model);
        QFETCH(QString, speaking);
        QFETCH(std::optional<CefrLevel>, level);
        QFETCH(QString, messageLanguage);
        BotProfile bot = contact(u"any"_s, anyLanguage);
        bot.speaking = u"Spanish"_s;
        bot.speakingLevel = CefrLevel::a2;
        Harness h(stateWith({bot}));
        h.service.queueReplyTexts({modelText(model)});

        h.repository->send(u"any"_s, u"Talk to me"_s);
        QVERIFY(h.waitUntilQuiet());

        const BotProfile stored = *h.repository->state().bot(u"any"_s);
        QCOMPARE(stored.speaking, speaking);
        QCOMPARE(stored.speakingLevel, level);
        QCOMPARE(h.conversation(u"any"_s).last().language, messageLanguage);
    }

    void blankTextsAndUnknownContacts() {
        // A blank text adds nothing but still answers an unanswered message of the user.
        Harness h(stateWith({contact(u"b1"_s)}, {message(u"b1"_s, MessageRole::user, u"¿Hola?"_s, 1000)}));
        h.service.queueReplyTexts({modelText(u"¡Hola!"_s)});
        h.repository->send(u"b1"_s, u" \n\t "_s);
        QVERIFY(h.waitUntilQuiet());
        QCOMPARE(h.replies().size(), 1);
        QCOMPARE(h.conversation(u"b1"_s).size(), 2);
        QCOMPARE(h.conversation(u"b1"_s).last().text, u"¡Hola!"_s);

        // An unknown contact gets nothing, and nothing is sent.
        QSignalSpy changes(h.repository.get(), &ChatRepository::stateChanged);
        h.repository->send(u"nobody"_s, u"Hello"_s);
        QTest::qWait(50);
        QCOMPARE(changes.size(), 0);
        QCOMPARE(h.replies().size(), 1);
    }

    void withoutSessionTheMessageIsStoredAndNothingSent() {
        Harness h(stateWith({contact(u"b1"_s)}), /*signedIn=*/false);
        QSignalSpy typing(h.repository.get(), &ChatRepository::typingChanged);
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitUntilQuiet());
        QTest::qWait(50);
        QCOMPARE(h.conversation(u"b1"_s).size(), 1);
        QVERIFY(h.repository->state().lastReadAt.value(u"b1"_s) >= h.conversation(u"b1"_s)[0].createdAt);
        QCOMPARE(typing.size(), 2); // typing for a moment
        QCOMPARE(errors.size(), 0);
        QCOMPARE(h.replies().size(), 0);
    }

    void secondMessageWhileTypingStartsNoTurn() {
        // Time enough (a tenth of the real timings) that the held-back reply is still on its way
        // when the second message is sent, also on a busy machine, and is not given up meanwhile.
        Harness h(stateWith({contact(u"b1"_s)}), true, 0.1);
        h.service.queueReplyTexts({modelText(u"Respuesta"_s)});
        h.service.delayNext("POST", replyPath, 1000ms);
        h.repository->send(u"b1"_s, u"first"_s);
        QVERIFY(h.waitForReplies(1));
        h.repository->send(u"b1"_s, u"second"_s);
        QCOMPARE(h.conversation(u"b1"_s).size(), 2);
        QVERIFY(h.waitUntilQuiet());
        QTest::qWait(100);

        // The reply follows the second message, and no further turn runs.
        QCOMPARE(h.replies().size(), 1);
        const QList<ChatMessage> conversation = h.conversation(u"b1"_s);
        QCOMPARE(conversation.size(), 3);
        QCOMPARE(conversation[1].text, u"second"_s);
        QCOMPARE(conversation[2].text, u"Respuesta"_s);
    }

    void secondMessageIsAnsweredWhenTheFirstTurnFails() {
        Harness h(stateWith({contact(u"b1"_s)}));
        h.service.script("POST", replyPath, {Answer(400, "bad").after(200ms)});
        h.service.queueReplyTexts({modelText(u"Vale"_s)});
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        h.repository->send(u"b1"_s, u"first"_s);
        QVERIFY(h.waitForReplies(1));
        h.repository->send(u"b1"_s, u"second"_s);
        QVERIFY(h.waitForReplies(2));
        QVERIFY(h.waitUntilQuiet());
        QTest::qWait(100);

        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].toString(), sentenceNoAnswer);
        const QList<FakeService::Request> requests = h.replies();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[1].body.contains("second"));
        const QList<ChatMessage> conversation = h.conversation(u"b1"_s);
        QCOMPARE(conversation.size(), 3);
        QCOMPARE(conversation[2].text, u"Vale"_s);
    }

    void retryableFailuresTryTheTurnFourTimes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("503") << 503 << sentenceNoAnswer;
        QTest::newRow("429") << 429 << sentenceBusy;
    }
    void retryableFailuresTryTheTurnFourTimes() {
        QFETCH(int, status);
        QFETCH(QString, sentence);
        Harness h(stateWith({contact(u"b1"_s)}));
        h.failReplies(Answer(status, "<html>down</html>"));
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        // One log line per try.
        const QByteArray logLine =
            "Reply failed: Verbly server error " + QByteArray::number(status) + ": <html>down</html>";
        for (int i = 0; i < 4; ++i)
            QTest::ignoreMessage(QtCriticalMsg, logLine.constData());

        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitUntilQuiet(10000));
        QTest::qWait(100);

        // Four tries of three requests each, the tries 8, 20 and 45 s apart (scaled).
        const QList<FakeService::Request> requests = h.replies();
        QCOMPARE(requests.size(), 12);
        for (int retry = 0; retry < 3; ++retry) {
            const qint64 gap = msBetween(requests[retry * 3 + 2], requests[retry * 3 + 3]);
            QVERIFY2(gap >= h.timings.turnRetryDelays[retry].count(), qPrintable(QString::number(gap)));
        }
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].toString(), sentence);
        QCOMPARE(h.conversation(u"b1"_s).size(), 1); // no reply was made up
    }

    void noConnectionTellsTheUserAfterTheRetries_data() {
        QTest::addColumn<QString>("service");
        QTest::newRow("refused") << u"refused"_s;
        // Every answer comes a byte at a time, never silent for long, and would take minutes.
        QTest::newRow("answer trickles in") << u"trickles"_s;
        // Every answer streams white space without end, faster than the bytes pay for its time.
        QTest::newRow("answer never ends") << u"endless"_s;
    }
    void noConnectionTellsTheUserAfterTheRetries() {
        QFETCH(QString, service);
        const bool trickles = service != u"refused"_s;
        // A reply request ends within 150 ms, whatever its rate; transfer time-out 135 ms.
        Harness h(stateWith({contact(u"b1"_s)}), true, 0.003);
        if (service == u"trickles"_s)
            h.service.script(
                "POST", replyPath,
                QList<Answer>(12, Answer::json(200, R"({"content":")" + QByteArray(4000, 'a') + R"("})")
                                      .trickled(1, 20ms)));
        else if (service == u"endless"_s)
            h.service.script("POST", replyPath, QList<Answer>(12, Answer::endless(200, QByteArray(4096, ' '), 10ms)));
        else
            h.service.server().stopListening();
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        QElapsedTimer clock;
        clock.start();
        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitUntilQuiet(20000));
        qint64 waits = 0;
        for (auto delay : h.timings.turnRetryDelays)
            waits += delay.count();
        QVERIFY(clock.elapsed() >= waits);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].toString(), sentenceNoConnection);
        if (!trickles)
            return;
        // Four tries of three requests each, as for any failure without an answer.
        QCOMPARE(h.replies().size(), 12);
        // The contact is free again: the next message is sent and answered.
        h.repository->send(u"b1"_s, u"Otra vez"_s);
        QVERIFY(h.waitForReplies(13));
        QVERIFY(h.waitUntilQuiet());
        QCOMPARE(h.conversation(u"b1"_s).size(), 3);
    }

    void oversizeReplyIsABadAnswer() {
        // A reply is a few KB: an answer that passes 1 MiB is refused at once and not tried again.
        Harness h(stateWith({contact(u"b1"_s)}));
        h.failReplies(Answer::endless(200, QByteArray(256 * 1024, ' '), 5ms));
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        QTest::ignoreMessage(QtCriticalMsg, "Reply failed: Verbly server answer larger than 1 MiB (status 200)");
        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitUntilQuiet(10000));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].toString(), sentenceNoAnswer);
        QCOMPARE(h.replies().size(), 1);
        QCOMPARE(h.conversation(u"b1"_s).size(), 1);
    }

    void otherStatusesAreNotTriedAgain_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<bool>("contactsOwnTurn");
        QTest::newRow("400") << 400 << sentenceNoAnswer << false;
        QTest::newRow("402 refreshes, then tells") << 402 << sentenceAllowance << false;
        QTest::newRow("402 on a contact's own turn") << 402 << QString() << true;
        QTest::newRow("503 on a contact's own turn") << 503 << QString() << true;
    }
    void otherStatusesAreNotTriedAgain() {
        QFETCH(int, status);
        QFETCH(QString, sentence);
        QFETCH(bool, contactsOwnTurn);
        Harness h(stateWith({contact(u"b1"_s)}));
        h.failReplies(Answer(status, "no"));
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        h.startTurn(u"b1"_s, contactsOwnTurn);
        QVERIFY(h.waitUntilQuiet());
        QTest::qWait(150);

        const int requests = h.service.requests("POST", replyPath).size();
        QCOMPARE(requests, status == 503 ? 3 : 1); // only the chat client's own retries
        QCOMPARE(errors.size(), sentence.isEmpty() ? 0 : 1);
        if (!sentence.isEmpty())
            QCOMPARE(errors[0][0].toString(), sentence);
        QVERIFY(h.repository->account()); // still signed in
    }

    void unauthorizedEndsTheSessionSilently_data() {
        QTest::addColumn<bool>("contactsOwnTurn");
        QTest::newRow("user's turn") << false;
        QTest::newRow("contact's own turn") << true;
    }
    void unauthorizedEndsTheSessionSilently() {
        QFETCH(bool, contactsOwnTurn);
        Harness h(stateWith({contact(u"b1"_s)}));
        h.failReplies(Answer(401, "expired"));
        QSignalSpy errors(h.repository.get(), &ChatRepository::errorRaised);
        QSignalSpy account(h.repository.get(), &ChatRepository::accountChanged);
        QTest::ignoreMessage(QtCriticalMsg, "Reply failed: Verbly server error 401: expired");
        h.startTurn(u"b1"_s, contactsOwnTurn);
        QVERIFY(h.waitUntilQuiet());
        QTest::qWait(50);

        QCOMPARE(h.replies().size(), 1);
        QCOMPARE(errors.size(), 0);
        QVERIFY(!h.repository->account());
        QCOMPARE(h.repository->returningEmail(), std::optional(u"ana@example.com"_s));
        QVERIFY(account.size() >= 1);
    }

    void unauthorizedAnswerToAnOlderTokenKeepsTheNewerSession() {
        Harness h(stateWith({contact(u"b1"_s)}));
        h.service.script("POST", replyPath, {Answer(401, "old token").after(200ms)});
        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitForReplies(1));
        // The account check hands out a new token while the reply is under way.
        const QString newer = h.service.signIn(anaEmail);
        h.session->update(h.service.account(anaEmail), newer);
        QVERIFY(h.waitUntilQuiet());
        QCOMPARE(h.session->token(), std::optional(newer));
        QVERIFY(h.repository->account());
    }

    void replyForAnEndedSessionIsDropped_data() {
        QTest::addColumn<QString>("nextEmail");
        QTest::newRow("another account signs in") << u"bo@example.com"_s;
        QTest::newRow("the same account signs in again") << u"ana@example.com"_s;
    }
    void replyForAnEndedSessionIsDropped() {
        QFETCH(QString, nextEmail);
        Harness h(stateWith({contact(u"b1"_s)}));
        h.service.queueReplyTexts(
            {modelText(QJsonObject{{u"message"_s, u"¡Hola!"_s}, {u"remember"_s, u"lives in Lima"_s}})});
        h.service.delayNext("POST", replyPath, 250ms);
        int incoming = 0;
        h.repository->setOnIncoming([&](const BotProfile &, const QList<ChatMessage> &) { ++incoming; });
        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitForReplies(1));

        h.session->signOut();
        // The new session's account differs from the one the answer carries.
        const Account next{nextEmail, u"N"_s, 5, 30};
        h.session->signedIn(VerblySession{h.service.signIn(nextEmail), next});
        const StoredState before = h.repository->state();
        QVERIFY(h.waitUntilQuiet());
        QTest::qWait(50);

        QCOMPARE(h.repository->state(), before);                // no message, no remembered fact
        QCOMPARE(h.repository->account(), std::optional(next)); // the answer's account was not taken
        QCOMPARE(incoming, 0);
    }

    void arrivingRepliesAreReadOrAnnounced_data() {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("notifications");
        QTest::newRow("open conversation") << true << true;
        QTest::newRow("closed, notifications on") << false << true;
        QTest::newRow("closed, notifications off") << false << false;
    }
    void arrivingRepliesAreReadOrAnnounced() {
        QFETCH(bool, open);
        QFETCH(bool, notifications);
        // An older contact message after the read mark: unread, so it is announced as well.
        StoredState initial = stateWith({contact(u"b1"_s), contact(u"b2"_s)},
                                        {message(u"b1"_s, MessageRole::assistant, u"old"_s, 1000),
                                         message(u"b1"_s, MessageRole::assistant, u"unread"_s, 3000)});
        initial.lastReadAt.insert(u"b1"_s, 2000);
        initial.notificationsEnabled = notifications;
        Harness h(initial);
        h.service.queueReplyTexts({modelText(u"¿Sigues ahí?"_s)});
        QList<QPair<BotProfile, QList<ChatMessage>>> calls;
        h.repository->setOnIncoming([&](const BotProfile &bot, const QList<ChatMessage> &unread) {
            calls.append({bot, unread});
        });
        if (open) {
            // Closing an older screen keeps the newer one open.
            h.repository->openConversation(u"b2"_s);
            h.repository->openConversation(u"b1"_s);
            h.repository->closeConversation(u"b2"_s);
        }

        ChatRepositoryTesting::contactWritesFirst(*h.repository, u"b1"_s);
        QVERIFY(h.waitUntilQuiet());

        const ChatMessage arrived = h.conversation(u"b1"_s).last();
        QCOMPARE(arrived.text, u"¿Sigues ahí?"_s);
        if (open) {
            QCOMPARE(h.repository->state().lastReadAt.value(u"b1"_s), arrived.createdAt);
            QCOMPARE(calls.size(), 0);
        } else if (notifications) {
            QCOMPARE(h.repository->state().lastReadAt.value(u"b1"_s), qint64(2000));
            QCOMPARE(calls.size(), 1);
            QCOMPARE(calls[0].first.id, u"b1"_s);
            QCOMPARE(calls[0].second.size(), 2);
            QCOMPARE(calls[0].second[0].text, u"unread"_s);
            QCOMPARE(calls[0].second[1], arrived);
        } else {
            QCOMPARE(calls.size(), 0);
        }
    }

    void contactDeletedDuringItsReplyStillGetsTheMessage() {
        Harness h(stateWith({contact(u"b1"_s)}));
        h.service.queueReplyTexts(
            {modelText(QJsonObject{{u"message"_s, u"Hola"_s}, {u"remember"_s, u"a fact"_s}})});
        h.service.delayNext("POST", replyPath, 150ms);
        h.repository->send(u"b1"_s, u"Hola"_s);
        QVERIFY(h.waitForReplies(1));
        ChatRepositoryTesting::update(*h.repository, [](StoredState &s) { s.bots.clear(); });
        QVERIFY(h.waitUntilQuiet());
        QVERIFY(h.repository->state().bots.isEmpty());
        QCOMPARE(h.conversation(u"b1"_s).size(), 2);
    }

    void readMarksAndAccountNotices() {
        Harness h(stateWith({contact(u"b1"_s)}));
        QSignalSpy changes(h.repository.get(), &ChatRepository::stateChanged);
        QSignalSpy account(h.repository.get(), &ChatRepository::accountChanged);

        // A read mark is written for any id, also one of no contact.
        h.repository->openConversation(u"ghost"_s);
        QVERIFY(h.repository->state().lastReadAt.contains(u"ghost"_s));
        QCOMPARE(changes.size(), 1);

        // A change of the session's account, with no change of the state, is passed on.
        Account counted = *h.session->account();
        counted.repliesToday = 7;
        h.session->update(counted);
        QCOMPARE(account.size(), 1);
        QCOMPARE(h.repository->account()->repliesToday, 7);
        QCOMPARE(changes.size(), 1);
        QVERIFY(!h.repository->returningEmail());

        // After a sign-out neither the account nor a returning e-mail is left.
        h.session->signOut();
        QCOMPARE(account.size(), 2);
        QVERIFY(!h.repository->account());
        QVERIFY(!h.repository->returningEmail());
    }

    void debouncedUploadAttempts() {
        // 5 s of quiet, scaled to 200 ms. The attempts are told by the times they come at, counted
        // from before what set them off: a busy machine may make any of them later, never earlier.
        QElapsedTimer clock;
        clock.start();
        Harness h(stateWith({contact(u"b1"_s)}), true, 0.04);
        const int quiet = int(h.timings.uploadDebounce.count());
        auto *debounce = h.repository->findChild<QTimer *>(u"uploadDebounce"_s);
        QVERIFY(debounce);
        QList<qint64> attempts;
        connect(debounce, &QTimer::timeout, this, [&] { attempts.append(clock.elapsed()); });

        // One attempt after start, none earlier.
        QTRY_COMPARE_WITH_TIMEOUT(attempts.size(), 1, quiet * 10);
        QVERIFY(attempts.first() >= quiet);
        QTest::qWait(quiet * 2);
        QCOMPARE(attempts.size(), 1);

        // A burst of changes less than the quiet time apart: one attempt, the quiet time after the
        // last. (Should the pause between them outlast the quiet time, the first change has had its
        // own attempt by then, the quiet time after it.)
        const qint64 first = clock.elapsed();
        h.repository->openConversation(u"a"_s);
        QTest::qWait(quiet / 3);
        const qint64 last = clock.elapsed();
        h.repository->openConversation(u"b"_s);
        QTRY_VERIFY_WITH_TIMEOUT(attempts.constLast() >= last, quiet * 10);
        QTest::qWait(quiet * 2);
        const QList<qint64> burst = attempts.mid(1);
        QVERIFY2(burst.constLast() - last >= quiet, qPrintable(QString::number(burst.constLast() - last)));
        if (burst.size() == 2)
            QVERIFY2(burst.constFirst() < last && burst.constFirst() - first >= quiet,
                     qPrintable(QString::number(burst.constFirst() - first)));
        else
            QCOMPARE(burst.size(), 1);

        // A change that leaves the state equal publishes, saves and uploads nothing.
        const qsizetype attemptsSoFar = attempts.size();
        QSignalSpy changes(h.repository.get(), &ChatRepository::stateChanged);
        QVERIFY(!ChatRepositoryTesting::update(*h.repository, [](StoredState &s) { s.bots = s.bots; }));
        h.repository->closeConversation(u"b"_s);
        QTest::qWait(quiet * 2);
        QCOMPARE(changes.size(), 0);
        QCOMPARE(attempts.size(), attemptsSoFar);
    }

    void aSessionFileThatCannotBeWrittenIsReported() {
        Harness h(stateWith({contact(u"b1"_s)}));
        QVERIFY(h.repository->flush());
        const QString sessionPath = h.dir.filePath(u"session.json"_s);
        QVERIFY(QFile::remove(sessionPath));
        QVERIFY(QDir().mkpath(sessionPath)); // a folder where the file should be
        h.session->synced(5, std::nullopt, std::nullopt);

        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(u"^Saving the session failed: .*/session\\.json: "_s +
                               QRegularExpression::escape(QString::fromLocal8Bit(std::strerror(EISDIR)))));
        QVERIFY(!h.repository->flush());
        const std::optional<ChatRepository::SaveProblem> problem = h.repository->saveProblem();
        QVERIFY(problem);
        QCOMPARE(problem->folder, QFileInfo(sessionPath).absolutePath());
        QCOMPARE(problem->reason, QString::fromLocal8Bit(std::strerror(EISDIR)));

        // Once the file can be written again, everything is on disk.
        QVERIFY(QDir(sessionPath).removeRecursively());
        h.session->synced(6, std::nullopt, std::nullopt);
        QVERIFY(h.repository->flush());
        QVERIFY(!h.repository->saveProblem());
    }

    // The state file on a file system that cannot sync folders at all (some FUSE and network file
    // systems answer ENOTSUP or ENOSYS): every change is saved, nothing is said, and a quit keeps them
    // all. Where the folder's sync fails for real, saving waits after 8 files, said once, and a quit
    // keeps those 8.
    void aFolderThatCannotBeSyncedAtAllKeepsEveryChange_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("kept");
        QTest::newRow("ENOTSUP") << ENOTSUP << 12;
        QTest::newRow("ENOSYS") << ENOSYS << 12;
        QTest::newRow("EINVAL") << EINVAL << 12;
        QTest::newRow("EIO") << EIO << 8;
    }
    void aFolderThatCannotBeSyncedAtAllKeepsEveryChange() {
        QFETCH(int, error);
        QFETCH(int, kept);
        QTemporaryDir dir;
        const QString statePath = dir.filePath(u"state.json"_s);
        writeStateFile(statePath, stateWith({contact(u"b1"_s)}));
        SyncAnswering::answer(error);
        const auto answerAgain = qScopeGuard([] { SyncAnswering::answer(0); });
        FakeService service;
        const Timings timings = Timings{}.scaled(0.01);
        auto credentials = std::make_shared<MemoryCredentialStore>();
        auto store = std::make_unique<StateStore>(statePath, timings, SyncAnswering::writer(),
                                                  SyncAnswering::folderSyncer());
        auto session = std::make_unique<SessionStore>(dir.filePath(u"session.json"_s), credentials, nullptr,
                                                      SyncAnswering::calls(), timings);
        VerblyAPI api(service.url(), timings);
        auto repository = std::make_unique<ChatRepository>(*store, *session, api, timings);
        QSignalSpy told(repository.get(), &ChatRepository::errorRaised);

        // Twelve changes, each one saved as a file of its own.
        int onTheDisk = 0;
        for (int i = 1; i <= 12; ++i) {
            ChatRepositoryTesting::update(*repository, [i](StoredState &s) {
                s.messages.append(message(u"b1"_s, MessageRole::user, u"Mensaje %1"_s.arg(i), 1000 + i));
            });
            if (repository->flush())
                onTheDisk = i;
        }
        QCOMPARE(onTheDisk, kept);
        QCoreApplication::processEvents();
        if (kept == 12) {
            QVERIFY(!repository->saveProblem());
            QCOMPARE(told.count(), 0);
        } else {
            QTRY_COMPARE(told.count(), 1);
            QCOMPARE(told.first().first().toString(),
                     ChatRepository::saveProblemSentence({QFileInfo(statePath).absolutePath(),
                                                          QString::fromLocal8Bit(std::strerror(EIO))}));
        }

        // The program quits: what the file keeps.
        repository.reset();
        session.reset();
        store.reset();
        const StoredState afterQuit = StateStore(statePath).load();
        QCOMPARE(afterQuit.messages.size(), kept);
        QCOMPARE(afterQuit.messages.constLast().text, u"Mensaje %1"_s.arg(kept));
    }

    void destroyingTheRepositoryWithWorkPending_data() {
        QTest::addColumn<QString>("pending");
        QTest::newRow("debounce") << u"debounce"_s;
        QTest::newRow("reply request") << u"request"_s;
        QTest::newRow("retry wait") << u"retry"_s;
        QTest::newRow("client's retry wait, api gone too") << u"api"_s;
    }
    void destroyingTheRepositoryWithWorkPending() {
        QFETCH(QString, pending);
        Harness h(stateWith({contact(u"b1"_s)}), true);
        // The wait the turn is to be caught in lasts an hour: the repository goes inside it
        // however slowly the machine runs, never after it.
        const Timings usual = h.timings;
        Timings timings = usual;
        if (pending == u"retry")
            timings.turnRetryDelays = {1h, 1h, 1h};
        else if (pending == u"api")
            timings.replyRetryDelays = {1h, 1h};
        h.restartWith(timings);
        if (pending == u"request")
            h.service.delayNext("POST", replyPath, 200ms);
        else
            h.failReplies(Answer(503, "down"));
        if (pending != u"debounce") {
            h.repository->send(u"b1"_s, u"Hola"_s);
            QVERIFY(h.waitForReplies(pending == u"retry" ? 3 : 1));
            if (pending == u"retry")
                QTest::qWait(20); // the third answer arrives; the turn waits to try again
            if (pending == u"api")
                QTest::qWait(50); // the first answer arrives; the client waits to ask again
        }
        h.repository.reset();
        if (pending == u"api")
            h.api.reset(); // the service client may go with the repository
        // Everything pending runs out without its repository.
        QTest::qWait(int(usual.turnRetryDelays[0].count()) + 300);
        QVERIFY(h.replies().size() <= 3);
        if (pending == u"api")
            QCOMPARE(h.replies().size(), 1);
    }
};

QTEST_GUILESS_MAIN(ChatRepositoryTest)
#include "tst_chatrepository.moc"
