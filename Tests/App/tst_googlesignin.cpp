// The Google sign-in against a fake token endpoint on 127.0.0.1 and an opener that only records
// what it would open: the authorization page it asks for, the redirects it takes and refuses,
// the exact form of the code exchange, every way an attempt ends, and that nothing secret is
// logged.
#include "Screens/GoogleSignIn.h"

#include "Compressed.h"
#include "TestHttpServer.h"
#include "TimeBounds.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include "AppTestMain.h"
#include "LoggedMessages.h"

using Failure = GoogleSignIn::Failure;
// Lets TestHttpServer::Answer be a QTest data column (addColumn<TestHttpServer::Answer>) in the
// data-driven slots.
Q_DECLARE_METATYPE(TestHttpServer::Answer)
using namespace std::chrono_literals;

namespace {

// The sentences a refused Failure carries. Outcomes are compared with them exactly, so a wording
// change in GoogleSignIn must be made here too.
const QString didntFinish = QStringLiteral("Google sign-in didn't finish. Try again.");
const QString noBrowser = QStringLiteral("Couldn't open your browser. Try again.");
const QString notAccepted = QStringLiteral("Google didn't accept the sign-in. Try again.");
const QString unreachable = QStringLiteral("Couldn't reach Google. Check your connection and try again.");


// How one idToken() call ended.
struct Outcome {
    // Set last by collect, after the token or the failure has been stored, so a wait on done sees
    // the other fields filled.
    bool done = false;
    QString token;
    // Empty when idToken returned a token.
    std::optional<Failure::Kind> failure;
    QString sentence;
    // Set for any exception that is not a Failure; the tests expect it to stay false.
    bool otherException = false;

    // A refusal needs all three: the call ended, the kind is refused, and the sentence matches
    // word for word.
    [[nodiscard]] bool refusedWith(const QString &text) const
    {
        return done && failure == Failure::Kind::refused && sentence == text;
    }
    // A cancellation is told apart from a refusal by its empty sentence.
    [[nodiscard]] bool cancelled() const { return done && failure == Failure::Kind::cancelled && sentence.isEmpty(); }
};

// Turns the awaited result into Outcome fields, so callers can poll instead of co_await. The
// shared_ptr keeps the Outcome alive for both the coroutine and the test, whichever finishes
// first.
QCoro::Task<> collect(GoogleSignIn *signIn, std::shared_ptr<Outcome> outcome)
{
    try {
        outcome->token = co_await signIn->idToken();
    } catch (const Failure &failure) {
        outcome->failure = failure.kind();
        outcome->sentence = failure.sentence();
    } catch (...) {
        outcome->otherException = true;
    }
    outcome->done = true;
}

// The task object is not kept; the test watches outcome->done instead.
// stopEndsTheAttemptAtOnceAndForGood checks cancelled() right after this returns, with no event
// loop turn in between.
std::shared_ptr<Outcome> start(GoogleSignIn &signIn)
{
    auto outcome = std::make_shared<Outcome>();
    auto task = collect(&signIn, outcome);
    return outcome;
}

// A percent-encoded form read the way a web server reads it: "+" is a space.
QList<QPair<QString, QString>> readForm(const QByteArray &body)
{
    // Pairs keep the order of the body, because the tests index fields by position (form.at(2) is
    // code_verifier). "+" is replaced before percent-decoding, so "a+b%2Bc" reads as "a b+c".
    QList<QPair<QString, QString>> fields;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        auto decode = [](QByteArray part) {
            part.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
        };
        fields.append({decode(pair.left(equals)), decode(pair.mid(equals + 1))});
    }
    return fields;
}

// Percent-encodes the UTF-8 bytes, leaving only unreserved characters: "/" becomes %2F, a space
// %20 and ü %C3%BC. The code then reaches handle() the way a browser redirect would carry it.
QString encoded(const QString &value)
{
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

// RFC 7636, appendix B: the verifier's 32 octets, the verifier and its S256 challenge.
const unsigned char rfcOctets[32] = {116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                                     22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121};
// 32 octets give 43 base64url characters with no padding, the same length the shape check in
// verifierStateAndChallengeAreFreshBase64Url requires.
const QString rfcVerifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
const QString rfcChallenge = QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

// A sign-in wired to a fake Google: the token endpoint on 127.0.0.1, an opener that records the
// pages it is asked to open, and (optionally) a scripted random source.
struct FakeGoogle {
    // Declared before signIn, so the sign-in is destroyed first and never outlives the server it
    // talks to.
    TestHttpServer server;
    QList<QUrl> opened;
    // Returned by the opener; false makes the sign-in treat the browser as unopenable.
    bool openerWorks = true;
    std::unique_ptr<GoogleSignIn> signIn;

    // random: the sign-in's own source (the kernel's) when empty.
    explicit FakeGoogle(GoogleSignIn::RandomSource random = {}, std::chrono::milliseconds tokenTimeout = 60s,
                        std::chrono::milliseconds tokenCeiling = 75s)
    {
        // Both endpoints point at the local server, so every page and exchange stays on 127.0.0.1.
        GoogleSignIn::Options options;
        options.authorizationEndpoint = server.url(QStringLiteral("/o/oauth2/v2/auth"));
        options.tokenEndpoint = server.url(QStringLiteral("/token"));
        // Captures this; the sign-in that holds it is a member, so it cannot call the opener after
        // this FakeGoogle is gone.
        options.opener = [this](QUrl url) {
            opened.append(url);
            return openerWorks;
        };
        options.random = std::move(random);
        // The tests shrink these bounds: tokenTimeout ends an exchange that gets no answer (the
        // hang row, at 300 ms), and tokenCeiling ends one that keeps receiving bytes (the trickle
        // row, at 1 s).
        options.tokenTimeout = tokenTimeout;
        options.tokenCeiling = tokenCeiling;
        signIn = std::make_unique<GoogleSignIn>(options);
    }

    // Starts a sign-in and waits until the browser page was asked for.
    std::shared_ptr<Outcome> begin()
    {
        // Counting the pages already opened lets a second begin() on the same FakeGoogle wait for
        // a new page, not the old one.
        const qsizetype before = opened.size();
        auto outcome = start(*signIn);
        // The callers check what was opened.
        (void)QTest::qWaitFor([&] { return opened.size() > before || outcome->done; }, 5000);
        return outcome;
    }

    [[nodiscard]] QString state() const
    {
        // Empty before any page is opened, which yields a redirect carrying "state=" with no
        // value.
        return opened.isEmpty() ? QString() : QUrlQuery(opened.last()).queryItemValue(QStringLiteral("state"));
    }

    // The redirect with this query; the state of the last page unless the query names one.
    [[nodiscard]] QString redirect(const QString &query) const
    {
        return GoogleSignIn::redirectURI() + QLatin1Char('?') + query;
    }
    [[nodiscard]] QString redirectWithState(const QString &rest) const
    {
        // For example, rest "code=c" gives "<redirectURI>?state=S&code=c", and an empty rest gives
        // "<redirectURI>?state=S" with no trailing "&".
        return redirect(QStringLiteral("state=") + state() + (rest.isEmpty() ? QString() : QLatin1Char('&') + rest));
    }

    void answer(const TestHttpServer::Answer &answer)
    {
        // Replaces the route, so a test can change the answer between two attempts
        // (cancelEndsOnlyAWaitingAttempt).
        server.setRoute("POST", QStringLiteral("/token"), answer);
    }
};

TestHttpServer::Answer tokenAnswer(const QByteArray &token)
{
    // Built by concatenation, so the token must not contain a quote or a backslash.
    return TestHttpServer::Answer::json(200, "{\"id_token\":\"" + token + "\",\"access_token\":\"a\",\"expires_in\":3599}");
}

bool waitDone(const std::shared_ptr<Outcome> &outcome)
{
    // Gives up after 10 s and returns false, which the callers turn into a test failure.
    return QTest::qWaitFor([&] { return outcome->done; }, 10000);
}

} // namespace

class GoogleSignInTest : public QObject {
    Q_OBJECT
private slots:
    // Started before any test, so theExchangeIsAnExactlyEncodedForm can search every message
    // logged during the run.
    void initTestCase() { LoggedMessages::start(); }

    void theAuthorizationPageCarriesEightItemsInOrder()
    {
        int calls = 0;
        // The first random read (the verifier) gets the vector octets; every later read (the
        // state) gets i*7+1. That makes both the challenge and the state predictable.
        FakeGoogle google([&calls](char *data, qsizetype size) {
            for (qsizetype i = 0; i < size; ++i)
                data[i] = calls == 0 ? char(rfcOctets[i]) : char(i * 7 + 1);
            ++calls;
            return true;
        });
        google.answer(tokenAnswer("id"));
        auto outcome = google.begin();
        QCOMPARE(google.opened.size(), 1);
        const QUrl page = google.opened.first();
        QCOMPARE(page.adjusted(QUrl::RemoveQuery), google.server.url(QStringLiteral("/o/oauth2/v2/auth")));

        // Rebuilds the bytes of the second random read to predict the state.
        QByteArray second(32, '\0');
        for (int i = 0; i < 32; ++i)
            second[i] = char(i * 7 + 1);
        const QList<QPair<QString, QString>> expected{
            {QStringLiteral("client_id"), GoogleSignIn::clientID()},
            {QStringLiteral("redirect_uri"), GoogleSignIn::scheme() + QStringLiteral(":/oauthredirect")},
            {QStringLiteral("response_type"), QStringLiteral("code")},
            {QStringLiteral("scope"), QStringLiteral("openid email profile")},
            {QStringLiteral("code_challenge"), rfcChallenge},
            {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
            {QStringLiteral("state"), GoogleSignIn::base64Url(second)},
            {QStringLiteral("prompt"), QStringLiteral("select_account")},
        };
        // Compares the whole decoded list, so the count, order and values of the eight items must
        // all match.
        QCOMPARE(QUrlQuery(page).queryItems(QUrl::FullyDecoded), expected);
        const QString query = page.query(QUrl::FullyEncoded);
        QVERIFY2(query.contains(QStringLiteral("&scope=openid%20email%20profile&")), qPrintable(query));
        QVERIFY(!query.contains(QLatin1Char('+')));

        // The verifier behind that challenge is the one the exchange sends.
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=c"))));
        QVERIFY(waitDone(outcome));
        QCOMPARE(outcome->token, QStringLiteral("id"));
        const auto form = readForm(google.server.requests("POST", QStringLiteral("/token")).first().body);
        // The exchanged verifier must be the one whose S256 challenge was put on the page.
        QCOMPARE(form.at(2), (QPair<QString, QString>(QStringLiteral("code_verifier"), rfcVerifier)));
    }

    // Checks base64Url and codeChallenge directly against the constants, without a sign-in.
    void theRfc7636VectorHolds()
    {
        const QByteArray octets(reinterpret_cast<const char *>(rfcOctets), 32);
        QCOMPARE(GoogleSignIn::base64Url(octets), rfcVerifier);
        QCOMPARE(GoogleSignIn::codeChallenge(rfcVerifier), rfcChallenge);
    }

    void verifierStateAndChallengeAreFreshBase64Url()
    {
        FakeGoogle google; // the kernel's random source
        google.answer(tokenAnswer("id"));
        // 32 random bytes give 43 base64url characters without padding.
        const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        QStringList states;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto outcome = google.begin();
            const QUrlQuery query(google.opened.last());
            const QString state = query.queryItemValue(QStringLiteral("state"));
            const QString challenge = query.queryItemValue(QStringLiteral("code_challenge"));
            QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=c"))));
            QVERIFY(waitDone(outcome));
            QCOMPARE(outcome->token, QStringLiteral("id"));
            // requests() accumulates over both attempts, so the last request belongs to this
            // attempt.
            const auto form = readForm(google.server.requests().last().body);
            const QString verifier = form.at(2).second;
            for (const QString &value : {state, challenge, verifier})
                QVERIFY2(shape.match(value).hasMatch(), qPrintable(value));
            QCOMPARE(GoogleSignIn::codeChallenge(verifier), challenge);
            // State and verifier must come from separate random reads.
            QVERIFY(state != verifier);
            states.append(state);
        }
        QVERIFY(states.first() != states.last());
    }

    void theExchangeIsAnExactlyEncodedForm()
    {
        FakeGoogle google;
        google.answer(tokenAnswer("the.id.token"));
        // Google's codes hold "/" and may hold "+"; the rest shows every character a form
        // reader would take apart.
        const QString code = QStringLiteral("4/0Ab+cd&e=f%20g h+ü");
        auto outcome = google.begin();
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=") + encoded(code))));
        QVERIFY(waitDone(outcome));
        QCOMPARE(outcome->token, QStringLiteral("the.id.token"));

        const auto requests = google.server.requests();
        QCOMPARE(requests.size(), 1);
        const TestHttpServer::Request &request = requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/token"));
        // readForm below reads the body as application/x-www-form-urlencoded, the type asserted
        // here.
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        const auto form = readForm(request.body);
        // Five fields in alphabetical order: code, client_id, code_verifier, grant_type,
        // redirect_uri.
        QCOMPARE(form.size(), 5);
        QCOMPARE(form.at(0), (QPair<QString, QString>(QStringLiteral("code"), code)));
        QCOMPARE(form.at(1), (QPair<QString, QString>(QStringLiteral("client_id"), GoogleSignIn::clientID())));
        QCOMPARE(form.at(2).first, QStringLiteral("code_verifier"));
        QCOMPARE(form.at(3), (QPair<QString, QString>(QStringLiteral("grant_type"), QStringLiteral("authorization_code"))));
        QCOMPARE(form.at(4), (QPair<QString, QString>(QStringLiteral("redirect_uri"), GoogleSignIn::redirectURI())));
        // The raw bytes show "%" itself encoded (%2520) and the space as %20, not "+".
        QVERIFY2(request.body.startsWith("code=4%2F0Ab%2Bcd%26e%3Df%2520g%20h%2B%C3%BC&client_id="), request.body.constData());

        // Neither the code, the state, the verifier nor the token was logged.
        for (const QString &message : LoggedMessages::all()) {
            // Searches every captured message for each secret, including the verifier read back
            // from the body.
            for (const QString &secret : {code, google.state(), form.at(2).second, QStringLiteral("the.id.token")})
                QVERIFY2(!message.contains(secret), qPrintable(message));
        }
    }

    void theRedirectDecidesHowTheAttemptEnds_data()
    {
        QTest::addColumn<QString>("rest"); // the redirect's query after the state
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("sentence");
        // Rules from these rows: a code with a value is exchanged even beside an error. An error
        // with no code, or with an empty or bare code, ends as cancelled. An empty code or no code
        // without an error is refused with didntFinish.
        QTest::newRow("code") << QStringLiteral("code=abc") << QStringLiteral("id") << false << QString();
        QTest::newRow("code and error: exchanged")
            << QStringLiteral("error=access_denied&code=abc") << QStringLiteral("id") << false << QString();
        QTest::newRow("code without value and error") << QStringLiteral("code=&error=access_denied") << QString()
                                                      << true << QString();
        QTest::newRow("bare code and error") << QStringLiteral("code&error") << QString() << true << QString();
        QTest::newRow("error only") << QStringLiteral("error=access_denied") << QString() << true << QString();
        QTest::newRow("neither") << QStringLiteral("scope=email") << QString() << false << didntFinish;
        QTest::newRow("empty code, no error") << QStringLiteral("code=") << QString() << false << didntFinish;
        QTest::newRow("nothing after the state") << QString() << QString() << false << didntFinish;
    }
    void theRedirectDecidesHowTheAttemptEnds()
    {
        QFETCH(QString, rest);
        QFETCH(QString, token);
        QFETCH(bool, cancelled);
        QFETCH(QString, sentence);
        FakeGoogle google;
        google.answer(tokenAnswer("id"));
        auto outcome = google.begin();
        QVERIFY(google.signIn->handle(google.redirectWithState(rest)));
        QVERIFY(waitDone(outcome));
        QVERIFY(!outcome->otherException);
        QCOMPARE(outcome->token, token);
        QCOMPARE(outcome->cancelled(), cancelled);
        if (!sentence.isEmpty())
            QVERIFY(outcome->refusedWith(sentence));
        // An exchange request is made only for the rows that yield a token.
        QCOMPARE(google.server.requests().size(), token.isEmpty() ? 0 : 1);
        // The attempt is over: the same redirect again is not taken.
        QVERIFY(!google.signIn->handle(google.redirectWithState(rest)));
    }

    void theTokenAnswerDecidesHowTheExchangeEnds_data()
    {
        QTest::addColumn<TestHttpServer::Answer>("answer");
        QTest::addColumn<QString>("result"); // the token, or the sentence of the refusal
        // Only a 200 with a non-empty string id_token gives a token. Any other status, including
        // 201, is notAccepted. A bad 200 body, a dropped connection or no answer is unreachable.
        QTest::newRow("200 with a token") << tokenAnswer("tok") << QStringLiteral("tok");
        QTest::newRow("201") << TestHttpServer::Answer::json(201, "{\"id_token\":\"tok\"}") << notAccepted;
        QTest::newRow("400") << TestHttpServer::Answer::json(400, "{\"error\":\"invalid_grant\"}") << notAccepted;
        QTest::newRow("503") << TestHttpServer::Answer(503) << notAccepted;
        QTest::newRow("200 without id_token") << TestHttpServer::Answer::json(200, "{\"access_token\":\"a\"}")
                                              << unreachable;
        QTest::newRow("200, id_token not a string") << TestHttpServer::Answer::json(200, "{\"id_token\":7}")
                                                    << unreachable;
        QTest::newRow("200, empty id_token") << TestHttpServer::Answer::json(200, "{\"id_token\":\"\"}")
                                             << unreachable;
        QTest::newRow("200, not JSON") << TestHttpServer::Answer(200, "<html>id_token</html>") << unreachable;
        QTest::newRow("connection dropped") << TestHttpServer::Answer::drop() << unreachable;
        QTest::newRow("no answer within the time-out") << TestHttpServer::Answer::hang() << unreachable;
    }
    void theTokenAnswerDecidesHowTheExchangeEnds()
    {
        QFETCH(TestHttpServer::Answer, answer);
        QFETCH(QString, result);
        // A 300 ms time-out lets the hang row end quickly.
        FakeGoogle google({}, 300ms);
        google.answer(answer);
        auto outcome = google.begin();
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=abc"))));
        QVERIFY(waitDone(outcome));
        QVERIFY(!outcome->otherException);
        if (outcome->failure)
            QVERIFY2(outcome->refusedWith(result), qPrintable(outcome->sentence));
        else
            QCOMPARE(outcome->token, result);
    }

    // A token answer is a few kilobytes: one that trickles without end ends at the ceiling, one
    // larger than 64 KiB (as sent or once decoded) at once, and the user is told that Google could
    // not be reached. Compressed answers are read.
    void theExchangeEndsAtItsBounds_data()
    {
        QTest::addColumn<TestHttpServer::Answer>("answer");
        QTest::addColumn<QString>("result"); // the token, or the sentence of the refusal
        QTest::addColumn<bool>("endsAtCeiling"); // else well before it
        using Answer = TestHttpServer::Answer;
        const QByteArray token = "{\"id_token\":\"tok\"}";
        // Valid JSON with an id_token followed by 2 MiB of spaces, so only the size limit turns it
        // into unreachable.
        const QByteArray padded = token + QByteArray(2 * 1024 * 1024, ' ');
        QTest::newRow("trickling without end") << Answer::endless(200, " ", 20ms) << unreachable << true;
        // Whole, it would take 3 s; read whole, it would give the token.
        QTest::newRow("2 MiB") << Answer::json(200, padded).trickled(64 * 1024, 100ms) << unreachable << false;
        // A 64 KiB chunk every 5 ms passes the limit within a few chunks, far before the 8 s
        // ceiling.
        QTest::newRow("streaming without end")
            << Answer::endless(200, QByteArray(64 * 1024, ' '), 5ms) << unreachable << false;
        QTest::newRow("2 MiB once decoded")
            << Answer::json(200, compressed(padded, 16 + MAX_WBITS)).withHeader("Content-Encoding", "gzip")
            << unreachable << false;
        // A large 400 body still reports notAccepted, not unreachable.
        QTest::newRow("2 MiB refusal") << Answer::json(400, QByteArray(2 * 1024 * 1024, ' ')) << notAccepted << false;
        QTest::newRow("gzip")
            << Answer::json(200, compressed(token, 16 + MAX_WBITS)).withHeader("Content-Encoding", "gzip")
            << QStringLiteral("tok") << false;
    }
    void theExchangeEndsAtItsBounds()
    {
        QFETCH(TestHttpServer::Answer, answer);
        QFETCH(QString, result);
        QFETCH(bool, endsAtCeiling);
        // Rows that must end early get an 8 s ceiling, twice the 4000 ms bound checked below, so
        // ending at the ceiling cannot pass for ending early.
        const auto ceiling = endsAtCeiling ? 1s : 8s;
        FakeGoogle google({}, 5s, ceiling);
        google.answer(answer);
        auto outcome = google.begin();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=abc"))));
        QVERIFY2(waitDone(outcome), "the exchange still waits");
        if (outcome->failure)
            QVERIFY2(outcome->refusedWith(result), qPrintable(outcome->sentence));
        else
            QCOMPARE(outcome->token, result);
        if (endsAtCeiling)
            VERIFY_ENDED_AT_DEADLINE(clock, ceiling);
        else
            QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        // Exactly one request: no attempt is made twice.
        QCOMPARE(google.server.requests().size(), 1);
    }

    void anUnreachableTokenEndpointIsReported()
    {
        FakeGoogle google;
        auto outcome = google.begin();
        // Stopped after the page was opened but before the redirect, so only the exchange finds
        // nothing listening.
        google.server.stopListening();
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=abc"))));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->refusedWith(unreachable));
    }

    void noRedirectToAnotherOriginIsFollowed()
    {
        FakeGoogle google;
        TestHttpServer elsewhere;
        elsewhere.setRoute("POST", QStringLiteral("/token"), tokenAnswer("stolen"));
        // A 307 to another server that would hand out a token; the attempt must be refused and
        // that server never asked.
        google.answer(TestHttpServer::Answer(307).withHeader(
            "Location", elsewhere.url(QStringLiteral("/token")).toEncoded()));
        auto outcome = google.begin();
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=abc"))));
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->refusedWith(notAccepted));
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    void onlyTheAwaitedRedirectIsTaken()
    {
        FakeGoogle google;
        google.answer(tokenAnswer("id"));
        // Nothing waits yet.
        QVERIFY(!google.signIn->handle(google.redirect(QStringLiteral("state=s&code=c"))));

        auto outcome = google.begin();
        const QString state = google.state();
        const QString scheme = GoogleSignIn::scheme();
        // Refused in turn: another scheme, the scheme in upper case or capitalised (scheme
        // matching is case-sensitive), no "?" at all, no state, an empty state, a wrong state, and
        // the state in lower case (state matching is case-sensitive as well).
        const QStringList refused{
            QStringLiteral("https://example.com/oauthredirect?state=") + state + QStringLiteral("&code=c"),
            scheme.toUpper() + QStringLiteral(":/oauthredirect?state=") + state + QStringLiteral("&code=c"),
            scheme.left(1).toUpper() + scheme.mid(1) + QStringLiteral(":/oauthredirect?state=") + state +
                QStringLiteral("&code=c"),
            google.redirect(QString()).chopped(1),
            google.redirect(QStringLiteral("code=c")),
            google.redirect(QStringLiteral("state=&code=c")),
            google.redirect(QStringLiteral("state=other&code=c")),
            google.redirect(QStringLiteral("state=") + state.toLower() + QStringLiteral("&code=c")),
            // Only the first "state" counts.
            google.redirect(QStringLiteral("state=other&code=c&state=") + state),
        };
        for (const QString &address : refused)
            QVERIFY2(!google.signIn->handle(address), qPrintable(address));
        QVERIFY(!google.signIn->handle(QUrl(refused.first())));
        // Lets the event loop run, so a redirect taken by mistake would have had time to end the
        // call.
        QTest::qWait(50);
        QVERIFY(!outcome->done); // still waiting

        // Two right redirects in a row: the first goes on, the second is not taken.
        QVERIFY(google.signIn->handle(QUrl(google.redirectWithState(QStringLiteral("code=c")))));
        QVERIFY(!google.signIn->handle(google.redirectWithState(QStringLiteral("code=c"))));
        QVERIFY(waitDone(outcome));
        QCOMPARE(outcome->token, QStringLiteral("id"));
        QCOMPARE(google.server.requests().size(), 1);
    }

    void cancelEndsOnlyAWaitingAttempt()
    {
        FakeGoogle google;
        google.signIn->cancel(); // nothing waits: nothing happens
        auto outcome = google.begin();
        const QString redirect = google.redirectWithState(QStringLiteral("code=c"));
        google.signIn->cancel();
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->cancelled());
        QVERIFY(!google.signIn->handle(redirect));

        // While the code is exchanged, cancel() does nothing: the exchange runs to its end.
        google.answer(tokenAnswer("id").after(200ms));
        auto exchanging = google.begin();
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=c"))));
        QVERIFY(google.server.waitForRequests(1));
        google.signIn->cancel();
        QVERIFY(waitDone(exchanging));
        QCOMPARE(exchanging->token, QStringLiteral("id"));
    }

    void aNewSignInCancelsTheWaitingOne()
    {
        FakeGoogle google;
        google.answer(tokenAnswer("id"));
        auto first = google.begin();
        const QString oldRedirect = google.redirectWithState(QStringLiteral("code=old"));
        // A second begin() without an answered redirect cancels the first; its page carries a
        // fresh state.
        auto second = google.begin();
        QCOMPARE(google.opened.size(), 2);
        QVERIFY(google.opened.at(0) != google.opened.at(1));
        QVERIFY(waitDone(first));
        QVERIFY(first->cancelled());
        QVERIFY(!second->done);
        QVERIFY(!google.signIn->handle(oldRedirect));
        QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=new"))));
        QVERIFY(waitDone(second));
        QCOMPARE(second->token, QStringLiteral("id"));
        // The exchanged code is "new", from the second attempt.
        QCOMPARE(readForm(google.server.requests().first().body).first().second, QStringLiteral("new"));
    }

    void aBrowserThatCannotBeOpenedEndsTheAttempt()
    {
        FakeGoogle google;
        google.openerWorks = false;
        auto outcome = google.begin();
        // The opener was called once even though it failed.
        QCOMPARE(google.opened.size(), 1);
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->refusedWith(noBrowser));
        QVERIFY(!google.signIn->handle(google.redirectWithState(QStringLiteral("code=c"))));
    }

    void noSecureRandomMeansNoBrowser_data()
    {
        // The index of the random read that fails; the opener is never reached either way.
        QTest::addColumn<int>("failingCall"); // 0: the verifier, 1: the state
        QTest::newRow("verifier") << 0;
        QTest::newRow("state") << 1;
    }
    void noSecureRandomMeansNoBrowser()
    {
        QFETCH(int, failingCall);
        int calls = 0;
        FakeGoogle google([&](char *data, qsizetype size) {
            // Fills the buffer even on failure, so only the returned false can stop the attempt.
            std::fill(data, data + size, 'x');
            return calls++ != failingCall;
        });
        auto outcome = google.begin();
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->refusedWith(didntFinish));
        QVERIFY(google.opened.isEmpty());
    }

    void destroyingTheSignInEndsTheCallAsCancelled()
    {
        {
            FakeGoogle google;
            auto outcome = google.begin();
            google.signIn.reset();
            // Checked right after reset() with no wait: destroying the sign-in ends the call
            // within the destructor.
            QVERIFY(outcome->cancelled());
        }
        {
            // Also while the code is exchanged.
            FakeGoogle google;
            // An answer that never comes keeps the exchange in flight while the sign-in is
            // destroyed.
            google.answer(TestHttpServer::Answer::hang());
            auto outcome = google.begin();
            QVERIFY(google.signIn->handle(google.redirectWithState(QStringLiteral("code=c"))));
            QVERIFY(google.server.waitForRequests(1));
            google.signIn.reset();
            QVERIFY(outcome->cancelled());
        }
    }

    // As the program quits, stop() ends the attempt as cancelled before it returns, whether it
    // waits for the browser or exchanges the code, and for good: the late redirect is not taken
    // and a later attempt ends at once without opening the browser.
    void stopEndsTheAttemptAtOnceAndForGood_data()
    {
        QTest::addColumn<bool>("exchanging");
        QTest::newRow("waiting for the browser") << false;
        QTest::newRow("exchanging the code") << true;
    }
    void stopEndsTheAttemptAtOnceAndForGood()
    {
        QFETCH(bool, exchanging);
        FakeGoogle google;
        // Never answers, so an exchange started here stays pending until stop().
        google.answer(TestHttpServer::Answer::hang());
        auto outcome = google.begin();
        const QString redirect = google.redirectWithState(QStringLiteral("code=c"));
        if (exchanging) {
            QVERIFY(google.signIn->handle(redirect));
            QVERIFY(google.server.waitForRequests(1));
        }
        // stop() must log nothing; the count is compared after it.
        const qsizetype logged = LoggedMessages::all().size();

        google.signIn->stop();

        QVERIFY2(outcome->cancelled(), "the attempt still waits after stop()");
        QVERIFY(!google.signIn->handle(redirect));
        // An attempt after stop() ends as cancelled at once and opens no page, so opened stays at
        // one.
        auto later = start(*google.signIn);
        QVERIFY(later->cancelled());
        QCOMPARE(google.opened.size(), 1);
        // A second stop() is called to show that repeating it changes none of the checks below.
        google.signIn->stop();
        QTest::qWait(50);
        // One request only when the exchange had already been sent before stop(); no request
        // follows it.
        QCOMPARE(google.server.requests().size(), exchanging ? 1 : 0);
        QCOMPARE(LoggedMessages::all().size(), logged);
    }

    void theBuildsEndpointsAreGooglesOverHttps()
    {
        QCOMPARE(GoogleSignIn::defaultAuthorizationEndpoint().scheme(), QStringLiteral("https"));
        QCOMPARE(GoogleSignIn::defaultTokenEndpoint().scheme(), QStringLiteral("https"));
        QCOMPARE(GoogleSignIn::redirectURI(), GoogleSignIn::scheme() + QStringLiteral(":/oauthredirect"));
        QVERIFY(GoogleSignIn::hasRedirectScheme(GoogleSignIn::redirectURI()));
        // The redirect scheme check is case-sensitive, matching the upper-case rows refused in
        // onlyTheAwaitedRedirectIsTaken.
        QVERIFY(!GoogleSignIn::hasRedirectScheme(GoogleSignIn::redirectURI().toUpper()));
    }
};

VERBLY_GUILESS_TEST_MAIN(GoogleSignInTest)
#include "tst_googlesignin.moc"
