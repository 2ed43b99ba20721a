// The service client: what goes on the wire, how answers are read, and how every failure of
// the network and the service reaches the caller. Runs against the local fake service.
#include "Compressed.h"
#include "FakeService.h"
#include "ModelJson.h"
#include "TimeBounds.h"
#include "VerblyAPI.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Registers the fake's answer type with Qt's meta-type system so that the oversize test can hold a
// FakeService::Answer in a QTest data column and QFETCH it back. Without it,
// addColumn<FakeService::Answer> does not compile.
Q_DECLARE_METATYPE(FakeService::Answer)

namespace {

// The one account that nearly every test signs in as. The fake keys its accounts, state bytes and
// stamps by this address.
const QString ana = u"ana@example.com"_s;

QString repeated(const QString &piece, int times) {
    QString text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The error a task failed with; a stand-in with status -1 that fails every check when the task
// did not end with a ProviderError.
template <typename T> ProviderError providerError(const TaskOutcome<T> &outcome) {
    // A task that awaitTask gave up on lands here. Status -1 is a present status, so it fails
    // checks that expect a particular status and also checks that expect no status at all.
    if (!outcome.finished)
        return ProviderError(-1, u"the call did not finish"_s);
    // The template keyword is required because TaskOutcome<T> depends on T and errorAs is a member
    // template.
    if (const auto error = outcome.template errorAs<ProviderError>())
        return *error;
    // A finished outcome that holds no error keeps this text, so a call that was meant to fail
    // shows that it succeeded.
    QString what = u"the call succeeded"_s;
    if (outcome.error) {
        // Rethrowing is the only way to reach the stored exception. The what() text of any
        // std::exception, such as a JSON error, becomes the body.
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception &e) {
            what = QString::fromUtf8(e.what());
        }
    }
    return ProviderError(-1, u"not a ProviderError: "_s + what);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data runs first and fills the rows
// that its namesake fetches with QFETCH and QTEST. The moc include at the end of the file is what
// makes Q_OBJECT work in a .cpp file.
class VerblyAPITest : public QObject {
    Q_OBJECT
private slots:
    void descriptionAndRetryRule_data();
    void descriptionAndRetryRule();
    void descriptionCutsUserPerceivedCharacters();

    void answerReading_data();
    void answerReading();
    void answerValues();
    void stateAnswer_data();
    void stateAnswer();
    void uploadIsSplicedByteForByte();

    void signInSendsNoTokenAndReadsTheSession();
    void tokenCallsSendBearerAndExactRequests();
    void pathsReplaceTheBasePath();
    void failedStatusesCarryStatusAndBody_data();
    void failedStatusesCarryStatusAndBody();
    void unreadableSuccessIsAJsonError();
    void deleteSucceedsOnAnyEmptySuccess();
    void refusedConnectionIsATransportFailure();
    void droppedConnectionIsATransportFailure();
    void stalledAnswerEndsAtTheTimeout();
    void tricklingAnswerEndsAtTheDeadline();
    void largeStateOnASlowLineIsNotCut();
    void compressedTrickleEarnsTimeOnlyByItsWireBytes_data();
    void compressedTrickleEarnsTimeOnlyByItsWireBytes();
    void uploadBuysNoTimeForItsAnswer();
    void oversizeAnswersAreRefusedEarly_data();
    void oversizeAnswersAreRefusedEarly();
    void compressedAnswersAreDecoded_data();
    void compressedAnswersAreDecoded();
    void redirectToAnotherOriginIsNotFollowed();
    void pathLeavingTheOriginIsRefused();

    void twoComputersShareOneAccountState();
    void dailyLimitAndExpiredSessions();
};

// ---- records --------------------------------------------------------------------------------

void VerblyAPITest::descriptionAndRetryRule_data() {
    // A status of -1 in a row becomes an empty optional in the test, which is the error a network
    // failure carries. Its row and description read "network".
    QTest::addColumn<int>("status"); // -1: none
    QTest::addColumn<bool>("retryable");
    QTest::addColumn<QString>("description");
    // The retryable rows are the network failure, 408, 409, 425, 429 and the 5xx range, probed at
    // 500, 503 and 599. 400 to 404, 0, 200, 302 and 499 are not retryable. 499 and 599 pin down
    // both edges of the server-error range.
    const struct {
        int status;
        bool retryable;
    } rows[] = {{-1, true},   {408, true}, {409, true},  {425, true},  {429, true},  {500, true},
                {503, true},  {599, true}, {400, false}, {401, false}, {402, false}, {403, false},
                {404, false}, {0, false},  {200, false}, {302, false}, {499, false}};
    for (const auto &row : rows) {
        // The row name doubles as the code shown in the description. For example, status 404
        // expects "Verbly server error 404: the body".
        const QString code = row.status < 0 ? u"network"_s : QString::number(row.status);
        QTest::newRow(qPrintable(code))
            << row.status << row.retryable << u"Verbly server error "_s + code + u": the body"_s;
    }
}

void VerblyAPITest::descriptionAndRetryRule() {
    QFETCH(int, status);
    // Maps the table's -1 onto the empty optional, so the network row builds an error without a
    // status.
    const ProviderError error(status < 0 ? std::nullopt : std::optional<int>(status), u"the body"_s);
    QTEST(error.isRetryable(), "retryable");
    QTEST(error.description(), "description");
    // The exception text that what() returns is the description in UTF-8, so logs and the caller's
    // message agree.
    QCOMPARE(QString::fromUtf8(error.what()), error.description());
}

// The description keeps at most 200 user-perceived characters of the body, counted as grapheme
// clusters rather than UTF-16 units.
void VerblyAPITest::descriptionCutsUserPerceivedCharacters() {
    // An HTML page of a proxy: only its first 200 characters are shown.
    const QString html = u"<html>"_s + repeated(u"x"_s, 400) + u"</html>"_s;
    // The HTML body is 6 + 400 + 7 = 413 units of one unit each. Only "<html>" and the first 194
    // x's are kept.
    QCOMPARE(ProviderError(500, html).description(), u"Verbly server error 500: "_s + html.left(200));

    // "é" written as e + combining accent and a family emoji are one character each.
    const QString accented = repeated(u"e\u0301"_s, 250);
    // Each "e" plus combining accent is two units but one character. 200 characters are therefore
    // 400 units, and cutting by units would keep only 100 of them.
    QCOMPARE(ProviderError(500, accented).description(), u"Verbly server error 500: "_s + accented.left(400));
    // Three emoji, each a surrogate pair, joined by two zero-width joiners: 8 UTF-16 units that
    // form a single grapheme.
    const QString family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s;
    // 201 families cut to 200 keeps whole families. The missing status shows as "network".
    const QString families = repeated(family, 201);
    QCOMPARE(ProviderError(std::nullopt, families).description(),
             u"Verbly server error network: "_s + repeated(family, 200));

    // An empty body leaves the description ending in ": " with nothing after it.
    QCOMPARE(ProviderError(404, QString()).description(), u"Verbly server error 404: "_s);
}

// ---- reading answers ------------------------------------------------------------------------

void VerblyAPITest::answerReading_data() {
    // Each row names the decoder to use, gives the raw answer bytes, and says whether decoding
    // must succeed.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");

    // The smallest account that reads: an object holding only an email.
    const QByteArray account = R"({"email":"ana@example.com"})";
    QTest::newRow("session") << u"session"_s << R"({"sessionToken":"t","account":)" + account + "}" << true;
    // Unknown members are ignored, wherever they stand in the object.
    QTest::newRow("session, extra members")
        << u"session"_s << R"({"x":[1],"sessionToken":"t","account":)" + account + "}" << true;
    QTest::newRow("session without token") << u"session"_s << R"({"account":)" + account + "}" << false;
    // The token must be a JSON string. A number breaks the whole session.
    QTest::newRow("session token number")
        << u"session"_s << R"({"sessionToken":5,"account":)" + account + "}" << false;
    QTest::newRow("session without account")
        << u"session"_s << QByteArray(R"({"sessionToken":"t"})") << false;
    QTest::newRow("session account null")
        << u"session"_s << QByteArray(R"({"sessionToken":"t","account":null})") << false;
    QTest::newRow("session account without email")
        << u"session"_s << QByteArray(R"({"sessionToken":"t","account":{"name":"Ana"}})") << false;
    // A dailyLimit of the wrong type does not break the answer; answerValues shows which value it
    // falls back to.
    QTest::newRow("session, account limit a string")
        << u"session"_s << QByteArray(R"({"sessionToken":"t","account":{"email":"a","dailyLimit":"9"}})")
        << true;
    // The answer must be a single JSON object and nothing else. An array, HTML, an empty body or
    // bytes after the closing brace all fail.
    QTest::newRow("session is an array") << u"session"_s << QByteArray("[]") << false;
    QTest::newRow("session is HTML") << u"session"_s << QByteArray("<html></html>") << false;
    QTest::newRow("session is empty") << u"session"_s << QByteArray() << false;
    QTest::newRow("session with trailing bytes")
        << u"session"_s << R"({"sessionToken":"t","account":)" + account + "} x" << false;

    QTest::newRow("reply") << u"reply"_s << QByteArray(R"({"content":"hi"})") << true;
    // A reply's account may be null or absent. When it is present, it must be an object with an
    // email, as the next rows show.
    QTest::newRow("reply, account null")
        << u"reply"_s << QByteArray(R"({"content":"hi","account":null})") << true;
    QTest::newRow("reply without content")
        << u"reply"_s << QByteArray(R"({"account":{"email":"a"}})") << false;
    QTest::newRow("reply, account a string")
        << u"reply"_s << QByteArray(R"({"content":"hi","account":"a"})") << false;
    QTest::newRow("reply, account without email")
        << u"reply"_s << QByteArray(R"({"content":"hi","account":{}})") << false;

    // A save answer needs updatedAt as a number. A missing, null or string stamp fails.
    QTest::newRow("save") << u"save"_s << QByteArray(R"({"updatedAt":1700000000123})") << true;
    QTest::newRow("save without stamp") << u"save"_s << QByteArray("{}") << false;
    QTest::newRow("save, stamp null") << u"save"_s << QByteArray(R"({"updatedAt":null})") << false;
    QTest::newRow("save, stamp a string") << u"save"_s << QByteArray(R"({"updatedAt":"1"})") << false;
}

void VerblyAPITest::answerReading() {
    QFETCH(QString, answer);
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    // Set only when the chosen decoder returns without throwing, so a decoder that throws leaves
    // it false for the comparison at the end.
    bool read = false;
    try {
        if (answer == u"session"_s)
            VerblyAPI::decodeSession(json);
        else if (answer == u"reply"_s)
            VerblyAPI::decodeReply(json);
        else if (answer == u"state"_s)
            VerblyAPI::decodeState(json);
        else
            VerblyAPI::decodeSaveAnswer(json);
        read = true;
    } catch (const JsonError &error) {
        // A refused answer must also explain itself. An empty description would hide the cause
        // from the caller's log.
        QVERIFY(!error.description().isEmpty());
    }
    QCOMPARE(read, readable);
}

void VerblyAPITest::answerValues() {
    const VerblySession session = VerblyAPI::decodeSession(
        R"({"sessionToken":"tok","account":{"email":"a@b","name":"Ana","repliesToday":3,"dailyLimit":"x"}})");
    QCOMPARE(session.token, u"tok"_s);
    QCOMPARE(session.account, (Account{u"a@b"_s, u"Ana"_s, 3, 20}));

    // content is a JSON string that itself holds JSON. The decoder unescapes it once and leaves
    // the inner object unparsed, as text.
    const ReplyAnswer noAccount = VerblyAPI::decodeReply("{\"content\":\"{\\\"message\\\":\\\"hi\\\"}\"}");
    QCOMPARE(noAccount.content, QString::fromUtf8(R"({"message":"hi"})"));
    // No account member in the reply gives an empty optional rather than a default account.
    QVERIFY(!noAccount.account);

    StoredState state;
    state.profile.displayName = u"Ana"_s;
    state.speechLanguage = u"Spanish"_s;
    // The encoded state is spliced in as the state member, so this is a round trip through
    // encodeStoredState and decodeState.
    const RemoteState full =
        VerblyAPI::decodeState("{\"state\":" + encodeStoredState(state) + ",\"updatedAt\":9007199254740993}");
    QVERIFY(full.state);
    QCOMPARE(*full.state, state);
    // The stamp is 2^53 + 1. Read through a double, it would come back as 9007199254740992, so the
    // equality shows it is read as an integer.
    QCOMPARE(full.updatedAt, Q_INT64_C(9007199254740993)); // beyond a double's exact range

    // Negative stamps are taken as they are.
    QCOMPARE(VerblyAPI::decodeSaveAnswer(R"({"updatedAt":-7})"), -7);
}

void VerblyAPITest::stateAnswer_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("hasState");
    QTest::addColumn<qint64>("updatedAt");
    QTest::addColumn<bool>("unchanged");

    // Every row with a state uses this object, so stateAnswer can check its speechLanguage.
    const QByteArray state = R"({"speechLanguage":"Spanish"})";
    // Every member may be missing or null: no state, stamp 0, not unchanged. An account that holds nothing
    // yet, or a "nothing changed" that comes without a stamp.
    QTest::newRow("empty object") << QByteArray("{}") << true << false << qint64(0) << false;
    QTest::newRow("no stamp, unchanged")
        << QByteArray(R"({"unchanged":true})") << true << false << qint64(0) << true;
    QTest::newRow("no stamp, a state") << R"({"state":)" + state + "}" << true << true << qint64(0) << false;
    QTest::newRow("stamp null") << QByteArray(R"({"updatedAt":null})") << true << false << qint64(0) << false;
    QTest::newRow("stamp null, unchanged")
        << QByteArray(R"({"unchanged":true,"updatedAt":null})") << true << false << qint64(0) << true;
    QTest::newRow("stamp null, a state")
        << R"({"state":)" + state + R"(,"updatedAt":null})" << true << true << qint64(0) << false;
    QTest::newRow("all null") << QByteArray(R"({"state":null,"updatedAt":null,"unchanged":null})") << true
                              << false << qint64(0) << false;
    // A stamp of 0 reads the same as a missing one.
    QTest::newRow("stamp 0") << QByteArray(R"({"updatedAt":0})") << true << false << qint64(0) << false;
    QTest::newRow("stamp, unchanged")
        << QByteArray(R"({"unchanged":true,"updatedAt":42})") << true << false << qint64(42) << true;
    // A state and an explicit unchanged:false come together with their stamp.
    QTest::newRow("stamp, unchanged false, a state")
        << R"({"state":)" + state + R"(,"unchanged":false,"updatedAt":7})" << true << true << qint64(7)
        << false;

    // A member of another type breaks the whole answer, the stamp as much as "unchanged" and the state.
    QTest::newRow("stamp a string") << QByteArray(R"({"updatedAt":"5"})") << false << false << qint64(0)
                                    << false;
    QTest::newRow("stamp a string, unchanged")
        << QByteArray(R"({"unchanged":true,"updatedAt":"5"})") << false << false << qint64(0) << false;
    // A fractional stamp fails rather than being truncated to 5.
    QTest::newRow("stamp a fraction")
        << QByteArray(R"({"updatedAt":5.5})") << false << false << qint64(0) << false;
    QTest::newRow("stamp a fraction, a state")
        << R"({"state":)" + state + R"(,"updatedAt":5.5})" << false << false << qint64(0) << false;
    QTest::newRow("stamp an object") << QByteArray(R"({"updatedAt":{}})") << false << false << qint64(0)
                                     << false;
    QTest::newRow("stamp an object, unchanged")
        << QByteArray(R"({"unchanged":true,"updatedAt":{"at":5}})") << false << false << qint64(0) << false;
    QTest::newRow("stamp a boolean") << QByteArray(R"({"updatedAt":true})") << false << false << qint64(0)
                                     << false;
    // unchanged must be a JSON boolean. 1 and "true" both fail.
    QTest::newRow("unchanged a number")
        << QByteArray(R"({"unchanged":1})") << false << false << qint64(0) << false;
    QTest::newRow("unchanged a string, stamp")
        << QByteArray(R"({"unchanged":"true","updatedAt":4})") << false << false << qint64(0) << false;
    QTest::newRow("state a string") << QByteArray(R"({"state":"x"})") << false << false << qint64(0) << false;
    // A nested state member of the wrong type fails the whole answer, not just the state.
    QTest::newRow("unreadable contacts")
        << QByteArray(R"({"state":{"bots":5}})") << false << false << qint64(0) << false;
    QTest::newRow("an array") << QByteArray("[]") << false << false << qint64(0) << false;
}

void VerblyAPITest::stateAnswer() {
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    QFETCH(bool, hasState);
    QFETCH(qint64, updatedAt);
    QFETCH(bool, unchanged);
    // Stays empty when decodeState throws, so the unreadable rows can check that nothing was read.
    std::optional<RemoteState> remote;
    QString error;
    try {
        remote = VerblyAPI::decodeState(json);
    } catch (const JsonError &e) {
        error = e.description();
    }
    // A row marked unreadable must both throw and give a message. Its other columns are not looked
    // at.
    if (!readable) {
        QVERIFY2(!remote, "a broken answer was read");
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(remote, qPrintable(u"not read: "_s + error));
    QCOMPARE(remote->state.has_value(), hasState);
    // Only rows that carry the state object can be checked for its content.
    if (hasState)
        QCOMPARE(remote->state->speechLanguage, u"Spanish"_s);
    QCOMPARE(remote->updatedAt, updatedAt);
    QCOMPARE(remote->unchanged, unchanged);
}

void VerblyAPITest::uploadIsSplicedByteForByte() {
    // The body is 30 bytes: 9 for {"state":, 2 for {}, 17 for ,"baseUpdatedAt":, 1 for 0 and 1 for
    // the closing brace.
    QCOMPARE(VerblyAPI::stateUploadBody("{}", 0), QByteArray(R"({"state":{},"baseUpdatedAt":0})"));
    QCOMPARE(VerblyAPI::stateUploadBody("{}", 0).size(), 30);
    QCOMPARE(VerblyAPI::stateUploadBody("{}", -12), QByteArray(R"({"state":{},"baseUpdatedAt":-12})"));
    // The lowest qint64 is written out in full, with its sign.
    QCOMPARE(VerblyAPI::stateUploadBody("{}", std::numeric_limits<qint64>::min()),
             QByteArray(R"({"state":{},"baseUpdatedAt":-9223372036854775808})"));
    // The caller's bytes are not parsed: odd spacing, escapes and key order stay as they are.
    const QByteArray odd = "{ \"z\" : \"\\u00e9\\/\", \"a\":1.50 }";
    // The caller's bytes go into the body verbatim, including a \/ escape and a 1.50 that a parse
    // and re-encode would change.
    QCOMPARE(VerblyAPI::stateUploadBody(odd, 1700000000000),
             "{\"state\":" + odd + ",\"baseUpdatedAt\":1700000000000}");

    FakeService fake;
    const QString token = fake.signIn(ana);
    VerblyAPI api(fake.url());
    // End to end: the PUT the fake received must be exactly the spliced body. The fake keeps the
    // state bytes as sent, and the stamp the call returns is the one the fake holds.
    const auto saved = awaitTask(api.saveState(token, odd, 0));
    QVERIFY(saved.succeeded());
    const auto puts = fake.requests("PUT", u"/v1/state"_s);
    QCOMPARE(puts.size(), 1);
    QCOMPARE(puts[0].body, "{\"state\":" + odd + ",\"baseUpdatedAt\":0}");
    QCOMPARE(fake.stateBytes(ana), odd);
    QCOMPARE(*saved.value, fake.stateStamp(ana));
}

// ---- on the wire ----------------------------------------------------------------------------

void VerblyAPITest::signInSendsNoTokenAndReadsTheSession() {
    FakeService fake;
    fake.addReviewCode(u"R-1 \"x\""_s, ana, u"Ana"_s);
    fake.addGoogleIDToken(u"google.jwt"_s, u"bo@example.com"_s, u"Bo"_s);
    VerblyAPI api(fake.url());

    const auto byCode = awaitTask(api.signInWithReviewCode(u"R-1 \"x\""_s));
    QVERIFY(byCode.succeeded());
    // A fresh account comes back with 0 replies today and 20 as its limit, as the fake creates it.
    QCOMPARE(byCode.value->account, (Account{ana, u"Ana"_s, 0, 20}));
    // The session's token is one the fake itself issued.
    QVERIFY(fake.isValidToken(byCode.value->token));

    const auto byGoogle = awaitTask(api.signInWithGoogleIDToken(u"google.jwt"_s));
    QVERIFY(byGoogle.succeeded());
    QCOMPARE(byGoogle.value->account.email, u"bo@example.com"_s);

    const auto requests = fake.requests("POST", u"/v1/session"_s);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].body, QByteArray("{\"reviewCode\":\"R-1 \\\"x\\\"\"}"));
    QCOMPARE(requests[1].body, QByteArray(R"({"idToken":"google.jwt"})"));
    for (const auto &request : requests) {
        // Sign-in requests carry no Authorization header, yet they do carry the JSON Accept and
        // Content-Type headers.
        QVERIFY(!request.hasHeader("Authorization"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    }

    // An unknown code is the service's 401, passed on as it came.
    const auto unknown = awaitTask(api.signInWithReviewCode(u"nope"_s));
    // The fake rejects an unknown code with 401, and the client passes that status on unchanged.
    QCOMPARE(providerError(unknown).status, 401);
}

void VerblyAPITest::tokenCallsSendBearerAndExactRequests() {
    FakeService fake;
    const QString token = fake.signIn(ana, u"Ana"_s);
    // The fake answers the next reply call with this text, which must come back as the reply's
    // content.
    fake.queueReplyTexts({QString::fromUtf8(R"({"message":"¡Hola!"})")});
    VerblyAPI api(fake.url());

    const auto account = awaitTask(api.account(token));
    QVERIFY(account.succeeded());
    // account() answers with a session whose token is the one the call was made with.
    QCOMPARE(account.value->token, token);
    QCOMPARE(account.value->account.name, u"Ana"_s);

    const QList<PromptMessage> turns{{u"system"_s, u"You are Lola."_s}, {u"user"_s, u"Hola \"tú\"\n"_s}};
    const auto reply = awaitTask(api.reply(token, turns, 130, 0.6));
    QVERIFY(reply.succeeded());
    QCOMPARE(reply.value->content, QString::fromUtf8(R"({"message":"¡Hola!"})"));
    QVERIFY(reply.value->account);
    // A reply answer brings the account as it stands after the reply, so the count is 1.
    QCOMPARE(reply.value->account->repliesToday, 1);

    const auto state = awaitTask(api.state(token, 0));
    QVERIFY(state.succeeded());
    const auto saved = awaitTask(api.saveState(token, "{}", 0));
    QVERIFY(saved.succeeded());
    const auto deleted = awaitTask(api.deleteAccount(token));
    QVERIFY(deleted.succeeded());
    QVERIFY(!fake.hasAccount(ana));

    const auto requests = fake.requests();
    // Exactly five requests for five calls, so nothing was retried or sent twice.
    QCOMPARE(requests.size(), 5);
    // The reply body lists each turn as role and content, then maxTokens and temperature. The "ú"
    // goes out as its raw UTF-8 bytes; the quotes and the newline are escaped.
    const struct {
        QByteArray method;
        QByteArray target;
        QByteArray body;
    } expected[] = {
        {"GET", "/v1/account", {}},
        {"POST", "/v1/reply",
         "{\"messages\":[{\"role\":\"system\",\"content\":\"You are Lola.\"},"
         "{\"role\":\"user\",\"content\":\"Hola "
         "\\\"t\xC3\xBA\\\"\\n\"}],\"maxTokens\":130,\"temperature\":0.6}"},
        {"GET", "/v1/state?since=0", {}},
        {"PUT", "/v1/state", R"({"state":{},"baseUpdatedAt":0})"},
        {"DELETE", "/v1/account", {}},
    };
    for (int i = 0; i < 5; ++i) {
        const auto &request = requests[i];
        QCOMPARE(request.method, expected[i].method);
        QCOMPARE(request.target, expected[i].target);
        QCOMPARE(request.body, expected[i].body);
        QCOMPARE(request.header("Authorization"), "Bearer " + token.toUtf8());
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        // Only requests with a body carry a Content-Type. The two GETs and the DELETE carry none.
        QCOMPARE(request.hasHeader("Content-Type"), !expected[i].body.isEmpty());
        if (!expected[i].body.isEmpty())
            QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    }
}

void VerblyAPITest::pathsReplaceTheBasePath() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // The base URL ends in /api/base/, yet every request goes to /v1/..., so the client's paths
    // replace the base path rather than being appended to it.
    VerblyAPI api(fake.url(u"/api/base/"_s));
    QVERIFY(awaitTask(api.reply(token, {}, 80, 0.6)).succeeded());
    // since is written as given, a negative value included.
    QVERIFY(awaitTask(api.state(token, -5)).succeeded());
    QVERIFY(awaitTask(api.state(token, 1700000000000)).succeeded());
    const auto requests = fake.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].target, QByteArray("/v1/reply"));
    QCOMPARE(requests[1].target, QByteArray("/v1/state?since=-5"));
    QCOMPARE(requests[2].target, QByteArray("/v1/state?since=1700000000000"));
}

void VerblyAPITest::failedStatusesCarryStatusAndBody_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("retryable");
    // 300 x's wrapped in tags. The error's body keeps all of it, and only the description cuts it
    // to 200 characters.
    const QByteArray html = "<html><body>" + QByteArray(300, 'x') + "</body></html>";
    QTest::newRow("400") << 400 << QByteArray(R"({"error":"bad"})") << QString::fromUtf8(R"({"error":"bad"})")
                         << false;
    QTest::newRow("401") << 401 << QByteArray() << QString() << false;
    QTest::newRow("402") << 402 << QByteArray("limit") << u"limit"_s << false;
    QTest::newRow("404") << 404 << QByteArray("no") << u"no"_s << false;
    QTest::newRow("409") << 409 << QByteArray("conflict") << u"conflict"_s << true;
    // 425 has no reason phrase in Qt, yet the error still carries the number and counts as
    // retryable.
    QTest::newRow("425, unknown to Qt") << 425 << QByteArray("too early") << u"too early"_s << true;
    QTest::newRow("429") << 429 << QByteArray("slow down") << u"slow down"_s << true;
    QTest::newRow("500 with HTML") << 500 << html << QString::fromLatin1(html) << true;
    QTest::newRow("503") << 503 << QByteArray("later") << u"later"_s << true;
    // The literal is split because a hex escape would also swallow the b. The invalid byte 0xFF
    // becomes U+FFFD in the body.
    QTest::newRow("invalid UTF-8 replaced") << 502
                                            << QByteArray("a\xFF"
                                                          "b")
                                            << u"a\uFFFDb"_s << true;
}

void VerblyAPITest::failedStatusesCarryStatusAndBody() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    FakeService fake;
    const QString token = fake.signIn(ana);
    // The scripted answer replaces the fake's own handling of the next GET /v1/account.
    fake.script("GET", u"/v1/account"_s, {FakeService::Answer(status, body)});
    VerblyAPI api(fake.url());
    const ProviderError error = providerError(awaitTask(api.account(token)));
    QCOMPARE(error.status, std::optional<int>(status));
    QTEST(error.body, "text");
    QTEST(error.isRetryable(), "retryable");
    QCOMPARE(fake.requests().size(), 1); // the client itself retries nothing
}

void VerblyAPITest::unreadableSuccessIsAJsonError() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // A 200 whose body is HTML is a JsonError and not a ProviderError. The HTTP exchange worked;
    // only the body could not be read.
    fake.script("GET", u"/v1/account"_s, {FakeService::Answer(200, "<html>maintenance</html>")});
    // "{}" lacks updatedAt, so the save answer cannot be read.
    fake.script("PUT", u"/v1/state"_s, {FakeService::Answer::json(200, "{}")});
    // 201 counts as success, but an answer without content is not a reply.
    fake.script("POST", u"/v1/reply"_s, {FakeService::Answer::json(201, R"({"account":null})")});
    VerblyAPI api(fake.url());

    const auto account = awaitTask(api.account(token));
    QVERIFY(account.finished);
    QVERIFY(account.errorAs<JsonError>());
    QVERIFY(!account.errorAs<ProviderError>());
    QVERIFY(awaitTask(api.saveState(token, "{}", 0)).errorAs<JsonError>());
    QVERIFY(awaitTask(api.reply(token, {}, 80, 0.6)).errorAs<JsonError>());
}

void VerblyAPITest::deleteSucceedsOnAnyEmptySuccess() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // The three scripted answers are used in order by the three calls below. Any 2xx ends a delete
    // successfully, whatever body it brings.
    fake.script("DELETE", u"/v1/account"_s,
                {FakeService::Answer(200), FakeService::Answer(202, "not json"), FakeService::Answer(299)});
    VerblyAPI api(fake.url());
    for (int i = 0; i < 3; ++i)
        QVERIFY(awaitTask(api.deleteAccount(token)).succeeded());
    // The service's own answer: 204 without a body.
    QVERIFY(awaitTask(api.deleteAccount(token)).succeeded());
    // The account is gone, so its token now gets 401.
    QCOMPARE(providerError(awaitTask(api.deleteAccount(token))).status, 401);
}

void VerblyAPITest::refusedConnectionIsATransportFailure() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // The listening socket is closed, so the connection is refused before any HTTP exchange.
    fake.server().stopListening();
    VerblyAPI api(fake.url());
    const ProviderError error = providerError(awaitTask(api.state(token, 0)));
    QVERIFY(!error.status);
    QVERIFY(error.isRetryable());
    // The network error text becomes the body, and the description is the "network" prefix
    // followed by that body.
    QVERIFY(!error.body.isEmpty());
    QVERIFY(error.description().startsWith(u"Verbly server error network: "_s));
    QVERIFY(error.description().endsWith(error.body));
}

void VerblyAPITest::droppedConnectionIsATransportFailure() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // Qt's HTTP layer itself sends a request once more when the connection closes before an
    // answer; when the second try is dropped too, the caller gets the transport failure.
    fake.script("POST", u"/v1/reply"_s, {FakeService::Answer::drop(), FakeService::Answer::drop()});
    VerblyAPI api(fake.url());
    const ProviderError error = providerError(awaitTask(api.reply(token, {}, 80, 0.6)));
    // The failure is a transport failure without a status. Its description is printed if the check
    // fails.
    QVERIFY2(!error.status, qPrintable(error.description()));
}

void VerblyAPITest::stalledAnswerEndsAtTheTimeout() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    fake.script("GET", u"/v1/state"_s, {FakeService::Answer::hang()});
    Timings timings;
    // The client waits 300 ms for a stalled answer. The 10 s passed to awaitTask only bounds the
    // test itself.
    timings.serviceRequestTimeout = 300ms;
    VerblyAPI api(fake.url(), timings);
    QElapsedTimer clock;
    clock.start();
    const ProviderError error = providerError(awaitTask(api.state(token, 0), 10s));
    QVERIFY(!error.status);
    QVERIFY(error.isRetryable());
    // 20 ms of slack for timer granularity below the 300 ms timeout.
    QVERIFY2(clock.elapsed() >= 280, qPrintable(QString::number(clock.elapsed())));
    // A time-out is not retried by the client.
    QCOMPARE(fake.requests().size(), 1);
}

void VerblyAPITest::tricklingAnswerEndsAtTheDeadline() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // Transfer time-out 225 ms; each phase 450 ms plus 5 ms per kilobyte (so 200 KB/s would keep
    // a request going for ever); a reply ends within 1 s in all.
    Timings timings = Timings{}.scaled(0.005);
    timings.requestCeiling = 1s;
    VerblyAPI api(fake.url(), timings);

    // A request that falls silent, for the failure a time-out gives.
    fake.script("POST", u"/v1/reply"_s, {FakeService::Answer::hang()});
    // Serves as the reference text of a timed-out request.
    const ProviderError silent = providerError(awaitTask(api.reply(token, {}, 380, 0.6), 10s));
    QCOMPARE(silent.description(), u"Verbly server error network: The request timed out."_s);

    // An answer that never ends and comes at about 300 KB/s, 1.5 times the rate at which the bytes
    // it brings would pay for the time it takes (a broken proxy streaming white space), yet stays
    // below the largest reply until well after the request must end.
    fake.script("POST", u"/v1/reply"_s, {FakeService::Answer::endless(200, QByteArray(3072, ' '), 10ms)});
    QElapsedTimer clock;
    clock.start();
    const ProviderError error = providerError(awaitTask(api.reply(token, {}, 380, 0.6), 10s));
    // The endless answer must end near the 1 s ceiling, neither cut early nor left running.
    VERIFY_ENDED_AT_DEADLINE(clock, timings.requestCeiling);
    QCOMPARE(error.description(), silent.description());
    QVERIFY(error.isRetryable());
    // One POST per call: the client retried neither the silent nor the endless answer.
    QCOMPARE(fake.requests("POST", u"/v1/reply"_s).size(), 2);
}

void VerblyAPITest::largeStateOnASlowLineIsNotCut() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // Each phase 450 ms plus 10 ms per kilobyte; a state transfer ends within 2.5 s in all.
    Timings timings = Timings{}.scaled(0.005);
    timings.serviceRequestTimeout = 2s;
    timings.serviceTimePerKilobyte = 10ms;
    timings.stateTransferCeiling = 2500ms;
    VerblyAPI api(fake.url(), timings);
    // A state of about 300 KB that takes longer than the base time to arrive, at 250 KB/s: the
    // bytes it brings buy the time it needs (2.5 times over).
    QByteArray messages;
    for (int i = 0; i < 2000; ++i) {
        if (i > 0)
            messages += ',';
        messages += R"({"id":"m)" + QByteArray::number(i) + R"(","botId":"b1","role":"USER","text":")" +
                    QByteArray(120, 'x') + R"(","createdAt":1})";
    }
    const QByteArray body = R"({"state":{"bots":[],"messages":[)" + messages + R"(]},"updatedAt":7})";
    QVERIFY(body.size() > 300 * 1000);
    // 10 KiB every 40 ms is 256 000 bytes a second, so the transfer takes well over one second.
    fake.script("GET", u"/v1/state"_s, {FakeService::Answer::json(200, body).trickled(10 * 1024, 40ms)});
    QElapsedTimer clock;
    clock.start();
    const auto outcome = awaitTask(api.state(token, 0), 20s);
    QVERIFY2(outcome.succeeded(), qPrintable(providerError(outcome).description()));
    // The answer arrived later than the base deadline, yet was read: the bytes it brought bought
    // the extra time.
    QVERIFY2(clock.elapsed() > timings.serviceRequestDeadline.count(),
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(outcome.value->updatedAt, 7);
    QCOMPARE(outcome.value->state->messages.size(), 2000);

    // The same pace without end stops at the state transfer's ceiling.
    fake.script("GET", u"/v1/state"_s, {FakeService::Answer::endless(200, QByteArray(10 * 1024, ' '), 40ms)});
    clock.restart();
    const ProviderError endless = providerError(awaitTask(api.state(token, 0), 20s));
    QCOMPARE(endless.description(), u"Verbly server error network: The request timed out."_s);
    QVERIFY2(clock.elapsed() >= timings.stateTransferCeiling.count(), qPrintable(QString::number(clock.elapsed())));
}

void VerblyAPITest::compressedTrickleEarnsTimeOnlyByItsWireBytes_data() {
    QTest::addColumn<QByteArray>("coding");
    QTest::addColumn<int>("windowBits");
    // zlib's convention: adding 16 to MAX_WBITS selects the gzip wrapper, and MAX_WBITS alone
    // selects the zlib wrapper.
    QTest::newRow("gzip") << QByteArray("gzip") << 16 + MAX_WBITS;
    QTest::newRow("deflate") << QByteArray("deflate") << MAX_WBITS;
}

void VerblyAPITest::compressedTrickleEarnsTimeOnlyByItsWireBytes() {
    QFETCH(QByteArray, coding);
    QFETCH(int, windowBits);
    FakeService fake;
    const QString token = fake.signIn(ana);
    Timings timings = Timings{}.scaled(0.005);
    timings.serviceRequestTimeout = 2s;
    timings.stateTransferCeiling = 5s;
    VerblyAPI api(fake.url(), timings);
    // 8 MB of state once decoded, some KB on the wire, sent at 3 KB/s: decoded, it would come at
    // 3 MB/s and seem to pay for all its time; on the wire it pays for almost none.
    const QByteArray plain =
        R"({"state":{"bots":[],"messages":[])" + QByteArray(8'000'000, ' ') + R"(},"updatedAt":7})";
    const QByteArray wire = compressed(plain, windowBits);
    QVERIFY(wire.size() > 4 * 1024);
    fake.script("GET", u"/v1/state"_s,
                {FakeService::Answer::json(200, wire).withHeader("Content-Encoding", coding).trickled(64, 20ms)});
    QElapsedTimer clock;
    clock.start();
    const ProviderError error = providerError(awaitTask(api.state(token, 0), 10s));
    QCOMPARE(error.description(), u"Verbly server error network: The request timed out."_s);
    // The transfer ends at or after the base deadline, timed out rather than allowed to run on.
    QVERIFY2(clock.elapsed() >= timings.serviceRequestDeadline.count(), qPrintable(QString::number(clock.elapsed())));
}

void VerblyAPITest::uploadBuysNoTimeForItsAnswer() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    Timings timings = Timings{}.scaled(0.005);
    timings.serviceRequestTimeout = 2s;
    timings.stateTransferCeiling = 20s;
    VerblyAPI api(fake.url(), timings);
    // A 2 MB upload has 450 ms plus 10 s to go out (it needs far less here); the answer that
    // follows then stalls, a byte every 100 ms, and gets its own 450 ms, not what the upload left.
    const QByteArray state = R"({"bots":[],"messages":[])" + QByteArray(2 * 1024 * 1024, ' ') + "}";
    fake.script("PUT", u"/v1/state"_s,
                {FakeService::Answer::json(200, QByteArray(200, ' ') + R"({"updatedAt":5})").trickled(1, 100ms)});
    // 8 s bounds the test, well below the 20 s state-transfer ceiling.
    const auto outcome = awaitTask(api.saveState(token, state, 0), 8s);
    const ProviderError error = providerError(outcome);
    QCOMPARE(error.description(), u"Verbly server error network: The request timed out."_s);
    // The upload itself was not cut.
    const auto uploads = fake.requests("PUT", u"/v1/state"_s);
    QCOMPARE(uploads.size(), 1);
    // The fake received the whole body, so the time-out hit only the answer.
    QCOMPARE(uploads[0].body, VerblyAPI::stateUploadBody(state, 0));
}

void VerblyAPITest::oversizeAnswersAreRefusedEarly_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<FakeService::Answer>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("limit");

    // The cap on reply answers. Account, save and error answers are capped at 64 KiB, and state
    // answers at 64 MiB.
    const QString reply = u"1 MiB"_s;
    const QString small = u"64 KiB"_s;
    // Whole, the body would take minutes; its length shows at once.
    QTest::newRow("reply that announces 2 MiB")
        << u"reply"_s << FakeService::Answer::json(200, QByteArray(2 * 1024 * 1024, ' ')).trickled(100, 10ms) << 200
        << reply;
    QTest::newRow("reply streaming without end")
        << u"reply"_s << FakeService::Answer::endless(200, QByteArray(256 * 1024, ' '), 5ms) << 200 << reply;
    // Little on the wire, 2 MB once decoded.
    const QByteArray bomb = R"({"content":")" + QByteArray(2 * 1024 * 1024, 'a') + R"("})";
    QTest::newRow("reply that decodes past 1 MiB")
        << u"reply"_s
        << FakeService::Answer::json(200, compressed(bomb, 16 + MAX_WBITS)).withHeader("Content-Encoding", "gzip")
        << 200 << reply;
    QTest::newRow("account streaming without end")
        << u"account"_s << FakeService::Answer::endless(200, QByteArray(8 * 1024, ' '), 5ms) << 200 << small;
    // An error page is capped like any other answer, and the error keeps its 503.
    QTest::newRow("error page streaming without end")
        << u"account"_s << FakeService::Answer::endless(503, QByteArray(8 * 1024, 'x'), 5ms) << 503 << small;
    // 100 000 bytes of padding exceed 64 KiB, which is 65 536 bytes, even though the JSON at the
    // end would read.
    QTest::newRow("save answer of 100 KB")
        << u"save"_s << FakeService::Answer::json(200, QByteArray(100 * 1000, ' ') + R"({"updatedAt":5})") << 200
        << small;
    // 256 KiB every 5 ms reaches 64 MiB in about 1.3 s.
    QTest::newRow("state streaming without end")
        << u"state"_s << FakeService::Answer::endless(200, QByteArray(256 * 1024, ' '), 5ms) << 200
        << u"64 MiB"_s;
}

void VerblyAPITest::oversizeAnswersAreRefusedEarly() {
    QFETCH(QString, call);
    QFETCH(FakeService::Answer, answer);
    FakeService fake;
    const QString token = fake.signIn(ana);
    // The time-outs are far, each phase's own time too: an answer that ends as timed out was not
    // refused early. (A loaded machine may hand the first bytes over late, before they earn any
    // time, and 64 MiB of state streaming through a server in this process take seconds under the
    // sanitizers.)
    Timings timings = Timings{}.scaled(0.01);
    timings.serviceRequestTimeout = 30s;
    timings.serviceRequestDeadline = 30s;
    timings.requestCeiling = 30s;
    timings.stateTransferCeiling = 30s;
    VerblyAPI api(fake.url(), timings);
    std::optional<ProviderError> error;
    if (call == u"reply"_s) {
        fake.script("POST", u"/v1/reply"_s, {answer});
        error = providerError(awaitTask(api.reply(token, {}, 380, 0.6), 40s));
    } else if (call == u"account"_s) {
        fake.script("GET", u"/v1/account"_s, {answer});
        error = providerError(awaitTask(api.account(token), 40s));
    } else if (call == u"save"_s) {
        fake.script("PUT", u"/v1/state"_s, {answer});
        error = providerError(awaitTask(api.saveState(token, "{}", 0), 40s));
    } else {
        fake.script("GET", u"/v1/state"_s, {answer});
        error = providerError(awaitTask(api.state(token, 0), 40s));
    }
    // An oversize answer keeps the status it came with.
    QVERIFY2(error->status, qPrintable(error->description()));
    // value_or(-2) makes a missing status fail the comparison instead of crashing the test.
    QTEST(error->status.value_or(-2), "status");
    QFETCH(QString, limit);
    QCOMPARE(error->body, u"The answer is larger than "_s + limit + u"."_s);
    // Logged with the size it outgrew, not as a failure the service reported with that status.
    QCOMPARE(error->description(),
             u"Verbly server answer larger than "_s + limit + u" (status "_s + QString::number(*error->status) + u")"_s);
    QCOMPARE(QString::fromUtf8(error->what()), error->description());
    QCOMPARE(fake.requests().size(), 1); // refused, not asked again
}

void VerblyAPITest::compressedAnswersAreDecoded_data() {
    QTest::addColumn<QByteArray>("coding");
    QTest::addColumn<int>("windowBits"); // 0: sent as it is
    QTest::addColumn<bool>("readable");
    QTest::newRow("gzip") << QByteArray("gzip") << 16 + MAX_WBITS << true;
    QTest::newRow("x-gzip") << QByteArray("x-gzip") << 16 + MAX_WBITS << true;
    QTest::newRow("deflate") << QByteArray("deflate") << MAX_WBITS << true;
    // A capital D, and raw deflate without a zlib header: the coding name is matched without
    // regard to case, and the headerless stream still decodes.
    QTest::newRow("bare deflate stream") << QByteArray("Deflate") << -MAX_WBITS << true;
    QTest::newRow("identity") << QByteArray("identity") << 0 << true;
    // br is not decoded, so the body cannot be read.
    QTest::newRow("unknown coding") << QByteArray("br") << 16 + MAX_WBITS << false;
    // Plain bytes labeled gzip fail to decode.
    QTest::newRow("gzip that is not") << QByteArray("gzip") << 0 << false;
}

void VerblyAPITest::compressedAnswersAreDecoded() {
    QFETCH(QByteArray, coding);
    QFETCH(int, windowBits);
    QFETCH(bool, readable);
    FakeService fake;
    const QString token = fake.signIn(ana);
    VerblyAPI api(fake.url());
    const QByteArray plain = R"({"state":{"bots":[],"messages":[]},"updatedAt":9})";
    // Window bits of 0 send the plain body unchanged.
    const QByteArray wire = windowBits == 0 ? plain : compressed(plain, windowBits);
    fake.script("GET", u"/v1/state"_s, {FakeService::Answer::json(200, wire).withHeader("Content-Encoding", coding)});
    const auto outcome = awaitTask(api.state(token, 0));
    // Asked for by the client: the answer's coding is the client's to read.
    QCOMPARE(fake.requests("GET", u"/v1/state"_s).value(0).header("Accept-Encoding"), "gzip, deflate");
    if (readable) {
        QVERIFY2(outcome.succeeded(), qPrintable(providerError(outcome).description()));
        QCOMPARE(outcome.value->updatedAt, 9);
    } else {
        const ProviderError error = providerError(outcome);
        // An undecodable body is a ProviderError that keeps the 200 it came with.
        QCOMPARE(error.status, 200);
        QCOMPARE(error.body, u"The answer's content coding cannot be read."_s);
    }
}

void VerblyAPITest::redirectToAnotherOriginIsNotFollowed() {
    FakeService fake;
    // A second server on another origin that must never see the token.
    TestHttpServer elsewhere;
    const QString token = fake.signIn(ana);
    // An absolute URL, so each Location points off the service's origin.
    const QByteArray target = elsewhere.url(u"/v1/account"_s).toEncoded();
    fake.script("GET", u"/v1/account"_s,
                {FakeService::Answer(302).withHeader("Location", target),
                 FakeService::Answer(307).withHeader("Location", target)});
    VerblyAPI api(fake.url());
    // The 302 and the 307 are each refused with a ProviderError.
    for (int i = 0; i < 2; ++i) {
        const auto outcome = awaitTask(api.account(token));
        QVERIFY(outcome.errorAs<ProviderError>());
    }
    // Gives any stray request time to reach the other server before the count is checked.
    QTest::qWait(50);
    QCOMPARE(elsewhere.requests().size(), 0);

    // A redirect within the service's own origin is followed, token and all.
    fake.script("GET", u"/v1/account"_s, {FakeService::Answer(302).withHeader("Location", "/v1/account")});
    QVERIFY(awaitTask(api.account(token)).succeeded());
    const auto followed = fake.requests("GET", u"/v1/account"_s);
    // Four GETs: the two refused ones, then the original and the followed one.
    QCOMPARE(followed.size(), 4);
    // The followed request still carries the bearer token.
    QCOMPARE(followed.last().header("Authorization"), "Bearer " + token.toUtf8());
}

void VerblyAPITest::pathLeavingTheOriginIsRefused() {
    FakeService fake;
    VerblyAPI api(fake.url());
    // A protocol-relative path, an absolute URL, and a malformed IPv6 host.
    const QStringList paths{u"//example.com/v1/account"_s, u"http://example.com/v1/account"_s,
                            u"http://[::1/x"_s};
    for (const QString &path : paths) {
        // call() takes the method, the path and the token. Each of these paths is refused before
        // any request is made.
        const ProviderError error = providerError(awaitTask(api.call(u"GET"_s, path, u"secret"_s)));
        QVERIFY(!error.status);
        // The refusal has no status, and its body names the path.
        QCOMPARE(error.body, u"Bad path "_s + path);
    }
    // None of the refused paths reached the fake.
    QCOMPARE(fake.requests().size(), 0);
}

// ---- the fake as the service ----------------------------------------------------------------

void VerblyAPITest::twoComputersShareOneAccountState() {
    FakeService fake;
    fake.addReviewCode(u"R-1"_s, ana, u"Ana"_s);
    VerblyAPI laptop(fake.url());
    VerblyAPI desktop(fake.url());
    const auto laptopSession = awaitTask(laptop.signInWithReviewCode(u"R-1"_s));
    const auto desktopSession = awaitTask(desktop.signInWithReviewCode(u"R-1"_s));
    QVERIFY(laptopSession.succeeded() && desktopSession.succeeded());
    const QString laptopToken = laptopSession.value->token;
    const QString desktopToken = desktopSession.value->token;
    // Each sign-in gets its own token, even for the same account.
    QVERIFY(laptopToken != desktopToken);

    // No state yet: stamp 0 and nothing to merge.
    const auto none = awaitTask(laptop.state(laptopToken, 0));
    QVERIFY(!none.value->state);
    QCOMPARE(none.value->updatedAt, 0);

    StoredState first;
    first.profile.displayName = u"Ana"_s;
    // The first upload is based on stamp 0, since no state exists yet.
    const auto firstStamp = awaitTask(laptop.saveState(laptopToken, encodeStoredState(first), 0));
    QVERIFY(firstStamp.succeeded());

    const auto fetched = awaitTask(desktop.state(desktopToken, 0));
    QVERIFY(fetched.value->state);
    QCOMPARE(*fetched.value->state, first);
    QCOMPARE(fetched.value->updatedAt, *firstStamp.value);

    StoredState second = first;
    second.speechLanguage = u"Italian"_s;
    const auto secondStamp =
        awaitTask(desktop.saveState(desktopToken, encodeStoredState(second), *firstStamp.value));
    QVERIFY(secondStamp.succeeded());
    // Each save gives a larger stamp than the one before.
    QVERIFY(*secondStamp.value > *firstStamp.value);

    // The laptop's upload on the old stamp is a conflict; its download brings the desktop's state.
    const auto conflict =
        awaitTask(laptop.saveState(laptopToken, encodeStoredState(first), *firstStamp.value));
    // The laptop's base is stale, so the upload gets 409, which counts as retryable.
    QCOMPARE(providerError(conflict).status, 409);
    QVERIFY(providerError(conflict).isRetryable());
    // Asking since the old stamp returns the desktop's newer state.
    const auto merged = awaitTask(laptop.state(laptopToken, *firstStamp.value));
    QCOMPARE(merged.value->state->speechLanguage, u"Italian"_s);
    // Asking since the current stamp returns unchanged, with no state and the stamp echoed back.
    const auto unchanged = awaitTask(laptop.state(laptopToken, *secondStamp.value));
    QVERIFY(unchanged.value->unchanged);
    QVERIFY(!unchanged.value->state);
    QCOMPARE(unchanged.value->updatedAt, *secondStamp.value);
}

void VerblyAPITest::dailyLimitAndExpiredSessions() {
    FakeService fake;
    const QString token = fake.signIn(ana);
    // The fourth field is the daily limit, set to 1.
    fake.setAccount(Account{ana, u"Ana"_s, 0, 1});
    VerblyAPI api(fake.url());
    const auto first = awaitTask(api.reply(token, {}, 80, 0.6));
    QVERIFY(first.succeeded());
    // Left is limit minus used: 1 - 1 = 0.
    QCOMPARE(first.value->account->repliesLeft(), 0);
    // With no replies left, the next reply gets 402.
    QCOMPARE(providerError(awaitTask(api.reply(token, {}, 80, 0.6))).status, 402);
    // The refused reply is not counted.
    QCOMPARE(fake.account(ana).repliesToday, 1);

    // Every token of the account stops working, so each token call gets 401.
    fake.expireSessions(ana);
    QCOMPARE(providerError(awaitTask(api.account(token))).status, 401);
    QCOMPARE(providerError(awaitTask(api.state(token, 0))).status, 401);
}

// Runs the tests in a QCoreApplication without a GUI, whose event loop the network calls need.
QTEST_GUILESS_MAIN(VerblyAPITest)
#include "tst_verblyapi.moc"
