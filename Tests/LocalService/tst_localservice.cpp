// The standalone local service as its users meet it: started as a program, it tells where it
// listens and which code signs in, and then behaves like the service for the core's client.
#include "FakeService.h"
#include "Models.h"
#include "Prompts.h"
#include "ReplyParser.h"
#include "VerblyAPI.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

// The two values the service's greeting gives; the optional other-review-code line is not read,
// since no test here passes that option.
struct Started {
    QUrl url;
    QString reviewCode;
};

// Reads the two lines the service prints once it listens.
std::optional<Started> readGreeting(QProcess &service) {
    // Lines are collected until there are two. Lines already buffered are taken before waiting,
    // and each wait gives up after 30 seconds of silence.
    QStringList lines;
    while (lines.size() < 2) {
        if (!service.canReadLine() && !service.waitForReadyRead(30000))
            return std::nullopt;
        while (service.canReadLine() && lines.size() < 2)
            lines.append(QString::fromUtf8(service.readLine()).chopped(1));
    }
    // A greeting in another order or shape counts as no start.
    if (!lines.at(0).startsWith(u"url="_s) || !lines.at(1).startsWith(u"review-code="_s))
        return std::nullopt;
    return Started{QUrl(lines.at(0).mid(4)), lines.at(1).mid(12)};
}

// Starts the service with these arguments (its errors go to the test's) and reads its greeting;
// none when it did not start or greeted otherwise.
std::optional<Started> startService(QProcess &service, const QStringList &arguments) {
    // The service's stderr (its request notes and failures) goes straight to the test's, so its
    // stdout holds only the greeting; the tests later check that nothing more came there.
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(VERBLY_LOCAL_SERVICE_PATH), arguments);
    if (!service.waitForStarted())
        return std::nullopt;
    return readGreeting(service);
}

// The system picks the port for the probe. The probe closes when it goes out of scope on return,
// so the service can take the port. A result of 0 means no port was found, and the caller checks
// for that.
quint16 freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A minimal system turn that names no contact language, for tests where only the reply's arrival,
// status and count matter.
QList<PromptMessage> turns(const QString &text) {
    return {PromptMessage(u"system"_s, u"You are a friendly contact."_s), PromptMessage(u"user"_s, text)};
}

// The turns the program sends for a message to the contact.
QList<PromptMessage> contactTurns(const BotProfile &bot, const UserProfile &profile, const QString &text) {
    // Built with the program's own prompts, so the service finds the contact's language and level
    // in the system prompt the way the real program would send them.
    return {PromptMessage(u"system"_s, Prompts::systemPrompt(bot, profile)),
            PromptMessage(u"user"_s, Prompts::replyPrompt(bot, profile, text))};
}

// The scripts of the letters of a text.
QSet<int> letterScripts(const QString &text) {
    // Only letters count, so spaces, digits and marks such as "¡" or "?" add no script; "¡Hola!"
    // gives just Latin.
    QSet<int> scripts;
    for (const QChar c : text) {
        if (c.isLetter())
            scripts.insert(int(c.script()));
    }
    return scripts;
}

std::optional<int> failureStatus(const std::optional<ProviderError> &error) {
    // Empty both when there is no error and when the error carries no HTTP status; the held-back
    // reply below tells the two cases apart.
    return error ? error->status : std::nullopt;
}

} // namespace

class TestLocalService : public QObject {
    Q_OBJECT

private slots:
    // One row keeps the system-chosen port, and the other passes a fixed one through main's
    // PortRelay. Each row also ends the service with a different quit signal.
    void aVisitorSignsInAndChats_data() {
        QTest::addColumn<bool>("fixedPort");
        QTest::addColumn<int>("quitSignal");
        QTest::newRow("any port, SIGTERM") << false << SIGTERM;
        QTest::newRow("given port, SIGINT") << true << SIGINT;
    }
    void aVisitorSignsInAndChats() {
        QFETCH(bool, fixedPort);
        QFETCH(int, quitSignal);

        // A limit of 3 lets the fourth reply reach the allowance. The single --reply text is the
        // first answer, and its remember field tells it apart from the service's own lines.
        QStringList arguments{u"--daily-limit"_s, u"3"_s, u"--reply"_s,
                              uR"({"message":"¡Hola! ¿Cómo estás?","remember":"Likes tea"})"_s};
        // The port is found before the start, so the printed URL can be compared with it.
        const quint16 port = fixedPort ? freePort() : 0;
        if (fixedPort) {
            QVERIFY(port != 0);
            arguments << u"--port"_s << QString::number(port);
        }
        QProcess service;
        const std::optional<Started> started = startService(service, arguments);
        QVERIFY(started);
        QCOMPARE(started->url.scheme(), u"http"_s);
        QCOMPARE(started->url.host(), u"127.0.0.1"_s);
        if (fixedPort)
            QCOMPARE(started->url.port(), int(port));
        // The length is checked, not the exact value, since a code chosen at random is not known
        // ahead.
        QVERIFY(started->reviewCode.size() >= 6);

        VerblyAPI api(started->url);
        // Appending a letter gives a code the service does not know, which must be refused with
        // 401 rather than signing in.
        const auto refused = awaitTask(api.signInWithReviewCode(started->reviewCode + u"X"_s));
        QVERIFY(refused.finished);
        QCOMPARE(failureStatus(refused.errorAs<ProviderError>()), std::optional<int>(401));

        const auto session = awaitTask(api.signInWithReviewCode(started->reviewCode));
        QVERIFY(session.succeeded());
        const QString token = session.value->token;
        QVERIFY(!token.isEmpty());
        // The account was set up with 0 replies and the limit given by --daily-limit.
        QCOMPARE(session.value->account.dailyLimit, 3);
        QCOMPARE(session.value->account.repliesToday, 0);

        // The scripted answer first, then friendly ones in the reply format, each counted.
        const auto first = awaitTask(api.reply(token, turns(u"Hola"_s), 80, 0.6));
        QVERIFY(first.succeeded());
        // The scripted JSON comes back as the content, so both its message and its remember field
        // survive.
        QCOMPARE(ReplyParser::parseReply(first.value->content, 4), std::optional<QString>(u"¡Hola! ¿Cómo estás?"_s));
        QCOMPARE(ReplyParser::field(first.value->content, u"remember"_s), std::optional<QString>(u"Likes tea"_s));
        QCOMPARE(first.value->account->repliesToday, 1);
        // Replies 2 and 3 come from the service's everyday lines. These carry no remember field,
        // and each one still raises the day's count.
        for (int count = 2; count <= 3; ++count) {
            const auto next = awaitTask(api.reply(token, turns(u"And you?"_s), 80, 0.6));
            QVERIFY(next.succeeded());
            const std::optional<QString> shown = ReplyParser::parseReply(next.value->content, 4);
            QVERIFY(shown && !shown->isEmpty());
            QCOMPARE(ReplyParser::field(next.value->content, u"remember"_s), std::nullopt);
            QCOMPARE(next.value->account->repliesToday, count);
        }
        // The allowance is used up.
        const auto spent = awaitTask(api.reply(token, turns(u"Still there?"_s), 80, 0.6));
        QVERIFY(spent.finished);
        QCOMPARE(failureStatus(spent.errorAs<ProviderError>()), std::optional<int>(402));

        // A second computer's upload makes an old stamp stale.
        const auto saved = awaitTask(api.saveState(token, R"({"bots":[]})", 0));
        QVERIFY(saved.succeeded());
        const auto stale = awaitTask(api.saveState(token, R"({"bots":[1]})", 0));
        QVERIFY(stale.finished);
        QCOMPARE(failureStatus(stale.errorAs<ProviderError>()), std::optional<int>(409));
        const auto remote = awaitTask(api.state(token, 0));
        QVERIFY(remote.succeeded());
        QCOMPARE(remote.value->updatedAt, *saved.value);

        // SIGHUP holds the next reply back for good; the one after it is answered as before.
        ::kill(pid_t(service.processId()), SIGHUP);
        // The signal only writes a byte to a pipe, which the service reads in its event loop, so
        // the script of one hang needs time before the next request arrives.
        QTest::qWait(200); // the service takes the signal in from its event loop
        // The request is started but not awaited; 300 ms later it must still be open.
        const auto held = startTask(api.reply(token, turns(u"Are you there?"_s), 80, 0.6));
        QTest::qWait(300);
        QVERIFY(!held->finished);
        // Only one hang was scripted, so the next reply gets a normal answer. Here that answer is
        // 402, because the allowance is spent, and it shows the held request blocks nothing.
        const auto after = awaitTask(api.reply(token, turns(u"Hello?"_s), 80, 0.6));
        QCOMPARE(failureStatus(after.errorAs<ProviderError>()), std::optional<int>(402));
        QVERIFY(!held->finished);
        // Stopping the client is the only way the held request ends. It ends with an error that
        // has no HTTP status.
        api.stop();
        QVERIFY(held->finished);
        QCOMPARE(failureStatus(held->errorAs<ProviderError>()), std::nullopt);
        QVERIFY(held->errorAs<ProviderError>());

        ::kill(pid_t(service.processId()), quitSignal);
        QVERIFY(service.waitForFinished(30000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
        QCOMPARE(service.readAllStandardOutput(), QByteArray()); // nothing after the two lines
    }

    void contactsAnswerInTheirLanguage() {
        QProcess service;
        // The limit is far above the roughly fifty replies this test asks for, so the allowance
        // never interferes.
        const std::optional<Started> started = startService(service, {u"--daily-limit"_s, u"1000"_s});
        QVERIFY(started);
        VerblyAPI api(started->url);
        const auto session = awaitTask(api.signInWithReviewCode(started->reviewCode));
        QVERIFY(session.succeeded());
        const QString token = session.value->token;

        UserProfile profile;
        profile.displayName = u"Ana"_s;
        profile.nativeLanguage = u"English"_s;
        // Two replies of a contact: what it shows, and the language and level it names.
        struct Answer {
            QStringList messages;
            QString language;
            QString level;
        };
        // Each contact answers two messages. The language and level are taken from the last reply.
        // A remember field means a scripted answer leaked in, and none was given here, so it
        // counts as a failure.
        auto ask = [&](const BotProfile &bot) -> std::optional<Answer> {
            Answer answer;
            for (const QString &text : {u"Hi!"_s, u"Fine, and you?"_s}) {
                const auto reply = awaitTask(api.reply(token, contactTurns(bot, profile, text), 200, 0.7));
                if (!reply.succeeded())
                    return std::nullopt;
                const QString &content = reply.value->content;
                answer.messages.append(ReplyParser::parseReply(content, 4).value_or(QString()));
                answer.language = ReplyParser::field(content, u"language"_s).value_or(QString());
                answer.level = ReplyParser::field(content, u"level"_s).value_or(QString());
                if (ReplyParser::field(content, u"remember"_s))
                    return std::nullopt;
            }
            return answer;
        };
        // The id carries the language so each contact is distinct; the topic and name stay the
        // same.
        auto contactFor = [](const QString &language) {
            BotProfile bot;
            bot.id = u"c-"_s + language;
            bot.displayName = u"Sam"_s;
            bot.targetLanguage = language;
            bot.topic = u"music"_s;
            return bot;
        };

        // English is checked first; its messages are kept to show that other languages never reuse
        // them.
        BotProfile english = contactFor(u"English"_s);
        profile.languages = {LanguageSettings(u"English"_s, CefrLevel::a2)};
        const std::optional<Answer> inEnglish = ask(english);
        QVERIFY(inEnglish);
        QCOMPARE(inEnglish->language, u"English"_s);
        // The exact set must be Latin alone, so no other script may appear in either message.
        QCOMPARE(letterScripts(inEnglish->messages.join(u' ')), QSet<int>{QChar::Script_Latin});

        using S = QChar;
        // Japanese may mix kana with Han characters; each other language has a single expected
        // script.
        const QList<std::pair<QString, QSet<int>>> languages{
            {u"Spanish"_s, {S::Script_Latin}},      {u"French"_s, {S::Script_Latin}},
            {u"German"_s, {S::Script_Latin}},       {u"Italian"_s, {S::Script_Latin}},
            {u"Portuguese"_s, {S::Script_Latin}},   {u"Japanese"_s, {S::Script_Hiragana, S::Script_Katakana, S::Script_Han}},
            {u"Chinese"_s, {S::Script_Han}},        {u"Korean"_s, {S::Script_Hangul}},
            {u"Thai"_s, {S::Script_Thai}},          {u"Arabic"_s, {S::Script_Arabic}},
            {u"Russian"_s, {S::Script_Cyrillic}},   {u"Hindi"_s, {S::Script_Devanagari}},
            {u"Ukrainian"_s, {S::Script_Cyrillic}}, {u"Greek"_s, {S::Script_Greek}},
            {u"Hebrew"_s, {S::Script_Hebrew}},      {u"Dutch"_s, {S::Script_Latin}},
            {u"Polish"_s, {S::Script_Latin}},       {u"Turkish"_s, {S::Script_Latin}},
            {u"Vietnamese"_s, {S::Script_Latin}},   {u"Indonesian"_s, {S::Script_Latin}},
            {u"Swedish"_s, {S::Script_Latin}},
        };
        for (const auto &[language, scripts] : languages) {
            // Level B1 in the profile must come back as "B1" in the reply's level field.
            profile.languages = {LanguageSettings(language, CefrLevel::b1)};
            const std::optional<Answer> answer = ask(contactFor(language));
            QVERIFY2(answer, qPrintable(language));
            QCOMPARE(answer->language, language);
            QCOMPARE(answer->level, u"B1"_s);
            // Two replies in a row must differ, so the lines rotate rather than repeat.
            QVERIFY2(answer->messages.at(0) != answer->messages.at(1), qPrintable(language));
            for (const QString &message : answer->messages) {
                QVERIFY2(!message.isEmpty(), qPrintable(language));
                QVERIFY2(!inEnglish->messages.contains(message), qPrintable(message));
                const QSet<int> used = letterScripts(message);
                // QSet::contains with a set asks for a subset. An empty set would pass that
                // trivially, so a message with no letters is rejected on its own.
                QVERIFY2(!used.isEmpty() && scripts.contains(used), qPrintable(language + u": "_s + message));
            }
        }

        // A name in other letter case is the same language.
        profile.languages = {LanguageSettings(u"japanese "_s, CefrLevel::a1)};
        const std::optional<Answer> spelled = ask(contactFor(u"japanese "_s));
        QVERIFY(spelled);
        QCOMPARE(spelled->language, u"Japanese"_s);
        QCOMPARE(spelled->level, u"A1"_s);

        // A contact of any language writes the language chosen in the chat, at its level; before
        // a choice, and for a language without lines, the answers are English.
        BotProfile any = contactFor(anyLanguage);
        // For a contact of any language, the language chosen in the chat and its level decide the
        // reply, even with no languages in the profile.
        any.speaking = u"Korean"_s;
        any.speakingLevel = CefrLevel::c1;
        profile.languages = {};
        std::optional<Answer> answer = ask(any);
        QVERIFY(answer);
        QCOMPARE(answer->language, u"Korean"_s);
        QCOMPARE(answer->level, u"C1"_s);
        QCOMPARE(letterScripts(answer->messages.join(u' ')), QSet<int>{S::Script_Hangul});
        // With no chat choice and no profile language, the reply is English at A1.
        any.speaking.clear();
        any.speakingLevel.reset();
        answer = ask(any);
        QVERIFY(answer);
        QCOMPARE(answer->language, u"English"_s);
        QCOMPARE(answer->level, u"A1"_s);
        // A language the service has no lines for falls back to English but keeps the profile's
        // B2. Its first line is one of the English contact's.
        profile.languages = {LanguageSettings(u"Klingon"_s, CefrLevel::b2)};
        answer = ask(contactFor(u"Klingon"_s));
        QVERIFY(answer);
        QCOMPARE(answer->language, u"English"_s);
        QCOMPARE(answer->level, u"B2"_s);
        QVERIFY(inEnglish->messages.contains(answer->messages.at(0)));

        ::kill(pid_t(service.processId()), SIGTERM);
        QVERIFY(service.waitForFinished(30000));
        QCOMPARE(service.exitCode(), 0);
    }

    // The request log tells what each request got: a refused sign-in, an upload stored and one
    // refused as stale, a reply held back for good.
    void theRequestLogSaysWhatEachRequestGot() {
        // Five requests follow: a wrong code (401), the right code (200), an upload stored (200),
        // the same stamp again (409), and a reply held back for good.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString logPath = folder.filePath(u"requests.jsonl"_s);
        QProcess service;
        const std::optional<Started> started = startService(service, {u"--request-log"_s, logPath});
        QVERIFY(started);
        VerblyAPI api(started->url);
        QVERIFY(awaitTask(api.signInWithReviewCode(u"WRONG"_s)).finished);
        const auto session = awaitTask(api.signInWithReviewCode(started->reviewCode));
        QVERIFY(session.succeeded());
        const QString token = session.value->token;
        QVERIFY(awaitTask(api.saveState(token, R"({"bots":[]})", 0)).succeeded());
        // Only finishing is checked here, since this upload is meant to be refused.
        QVERIFY(awaitTask(api.saveState(token, R"({"bots":[]})", 0)).finished);
        ::kill(pid_t(service.processId()), SIGHUP);
        QTest::qWait(200); // the service takes the signal in from its event loop
        const auto held = startTask(api.reply(token, turns(u"Hola"_s), 80, 0.6));
        QList<QByteArray> logged;
        // The log is written from the service's event loop, so the test polls the file until all
        // five lines are in.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile log(logPath);
                logged = log.open(QIODevice::ReadOnly) ? log.readAll().split('\n') : QList<QByteArray>();
                // Five newline-terminated lines split into six parts; the last part is empty.
                return logged.size() == 6; // five lines and the empty rest after the last
            },
            5000));

        struct Line {
            QString method, path;
            QJsonValue status;
        };
        // The held reply is logged on arrival, but it is never answered, so its status is null.
        const QList<Line> expected{{u"POST"_s, u"/v1/session"_s, 401},
                                   {u"POST"_s, u"/v1/session"_s, 200},
                                   {u"PUT"_s, u"/v1/state"_s, 200},
                                   {u"PUT"_s, u"/v1/state"_s, 409},
                                   {u"POST"_s, u"/v1/reply"_s, QJsonValue(QJsonValue::Null)}};
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const QJsonObject line = QJsonDocument::fromJson(logged.at(i)).object();
            QCOMPARE(line.value(u"method"_s).toString(), expected.at(i).method);
            QCOMPARE(line.value(u"path"_s).toString(), expected.at(i).path);
            QCOMPARE(line.value(u"status"_s), expected.at(i).status);
            // The fields that were there before stay.
            QVERIFY(line.contains(u"target"_s) && line.contains(u"bearer"_s) && line.contains(u"body"_s));
        }
        // Stopping the client ends the held request, so nothing is left open before the service is
        // ended.
        api.stop();
        QVERIFY(held->finished);
        ::kill(pid_t(service.processId()), SIGTERM);
        QVERIFY(service.waitForFinished(30000));
        QCOMPARE(service.exitCode(), 0);
    }

    // --reply-status: every reply request gets that status (logged so), one held back by SIGHUP
    // first; the rest of the service answers as before.
    void aReplyStatusAnswersEveryReply() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString logPath = folder.filePath(u"requests.jsonl"_s);
        QProcess service;
        // With --reply-status, main sets a fixed route for every reply. A hang scripted by SIGHUP
        // is still taken first, once.
        const std::optional<Started> started = startService(
            service, {u"--reply-status"_s, u"503"_s, u"--request-log"_s, logPath});
        QVERIFY(started);
        VerblyAPI api(started->url);
        const auto session = awaitTask(api.signInWithReviewCode(started->reviewCode));
        QVERIFY(session.succeeded());
        const QString token = session.value->token;
        for (int i = 0; i < 2; ++i) {
            const auto refused = awaitTask(api.reply(token, turns(u"Hola"_s), 80, 0.6));
            QVERIFY(refused.finished);
            QCOMPARE(failureStatus(refused.errorAs<ProviderError>()), std::optional<int>(503));
        }
        ::kill(pid_t(service.processId()), SIGHUP);
        QTest::qWait(200); // the service takes the signal in from its event loop
        const auto held = startTask(api.reply(token, turns(u"Are you there?"_s), 80, 0.6));
        // Only one hang was scripted, so the following reply gets the route's 503 again.
        const auto after = awaitTask(api.reply(token, turns(u"Hello?"_s), 80, 0.6));
        QCOMPARE(failureStatus(after.errorAs<ProviderError>()), std::optional<int>(503));
        QVERIFY(!held->finished);
        // Routes other than reply are untouched, so an upload is still stored.
        QVERIFY(awaitTask(api.saveState(token, R"({"bots":[]})", 0)).succeeded());

        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QList<QJsonValue> replyStatuses;
        // Only reply lines are kept; the session and upload lines are skipped by path.
        for (const QByteArray &raw : log.readAll().split('\n')) {
            const QJsonObject line = QJsonDocument::fromJson(raw).object();
            if (line.value(u"path"_s) == u"/v1/reply"_s)
                replyStatuses.append(line.value(u"status"_s));
        }
        // The order follows arrival: two refusals, the held request with no status, then one more
        // refusal.
        QCOMPARE(replyStatuses, (QList<QJsonValue>{503, 503, QJsonValue(QJsonValue::Null), 503}));
        api.stop();
        QVERIFY(held->finished);
        ::kill(pid_t(service.processId()), SIGTERM);
        QVERIFY(service.waitForFinished(30000));
        QCOMPARE(service.exitCode(), 0);
    }

    void badStartsSayWhyAndPrintNothing_data() {
        QTest::addColumn<QStringList>("arguments");
        // Each row stops before the greeting. Unknown options are refused by QCommandLineParser
        // itself. The others reach main's checks: a port over 65535, a negative limit, a status
        // below 100, or a positional argument.
        QTest::newRow("port not a number") << QStringList{u"--port"_s, u"http"_s};
        QTest::newRow("port too large") << QStringList{u"--port"_s, u"70000"_s};
        QTest::newRow("negative limit") << QStringList{u"--daily-limit"_s, u"-1"_s};
        QTest::newRow("reply status not a status") << QStringList{u"--reply-status"_s, u"42"_s};
        QTest::newRow("unknown option") << QStringList{u"--verbose"_s};
        QTest::newRow("stray argument") << QStringList{u"8080"_s};
    }
    void badStartsSayWhyAndPrintNothing() {
        QFETCH(QStringList, arguments);
        QProcess service;
        // The channels are not forwarded here, so the test can read the service's stderr and check
        // that it explains the failure.
        service.start(QStringLiteral(VERBLY_LOCAL_SERVICE_PATH), arguments);
        QVERIFY(service.waitForFinished(30000));
        QVERIFY(service.exitCode() != 0);
        // No url line may appear, since a caller would take it as a service ready to use.
        QCOMPARE(service.readAllStandardOutput(), QByteArray());
        QVERIFY(!service.readAllStandardError().isEmpty());
    }

    void aTakenPortIsRefused() {
        // The holder keeps the port busy, so the relay cannot listen there. Main then returns
        // before printing anything.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        QProcess service;
        service.start(QStringLiteral(VERBLY_LOCAL_SERVICE_PATH),
                      {u"--port"_s, QString::number(holder.serverPort())});
        QVERIFY(service.waitForFinished(30000));
        QVERIFY(service.exitCode() != 0);
        QCOMPARE(service.readAllStandardOutput(), QByteArray());
    }
};

// The test runs with a QCoreApplication, since neither the service nor the client needs a GUI.
QTEST_GUILESS_MAIN(TestLocalService)
#include "tst_localservice.moc"
