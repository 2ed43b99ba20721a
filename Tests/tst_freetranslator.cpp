// The web translator against a local HTTP server: exact requests, reading the answers, and
// telling service failures from requests that got no answer.
#include "Compressed.h"
#include "FakeService.h"
#include "FreeTranslator.h"
#include "TestHttpServer.h"
#include "TransportError.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;
using Answer = TestHttpServer::Answer;
using OptionalString = std::optional<QString>;

// Registers Answer so answersThatNeverEndOrAreTooLarge_data can carry one in a column.
Q_DECLARE_METATYPE(Answer)

namespace {

// Records how a task ended: with a value, with a FreeTranslatorException's error, or with a
// TransportError's network code. The tests check which of these is set.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::optional<FreeTranslatorError> error;
    std::optional<QNetworkReply::NetworkError> transport;
};

// The co_await sits inside the try, so an exception thrown when the task resumes becomes data.
// Exceptions of any other type are not caught and leave capture.
template <typename T> QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        outcome.value = co_await task;
    } catch (const FreeTranslatorException &e) {
        outcome.error = e.error();
    } catch (const TransportError &e) {
        outcome.transport = e.code();
    }
    co_return outcome;
}

// Blocks on QCoro::waitFor until the task ends, so a synchronous test slot can inspect the
// outcome.
template <typename T> Outcome<T> run(QCoro::Task<T> task) {
    return QCoro::waitFor(capture(std::move(task)));
}

// Both the lookup host and the batch host point at the one local server. Requests are told apart
// by method and path.
FreeTranslator::Hosts hostsOf(const TestHttpServer &server) {
    return FreeTranslator::Hosts{server.url(), server.url()};
}

// Uses a 300 ms inactivity time-out so the hanging-server tests end quickly. idleServerTimesOut
// allows 15 ms below it.
Timings fastTimings() {
    Timings timings;
    timings.translatorInactivityTimeout = 300ms;
    return timings;
}

// Formats as "text | alt1 | alt2". With no alternatives the join is empty, so "Hello world" shows
// as "Hello world | ", as in the first lookupAnswers row.
QString shown(const std::optional<Meaning> &m) {
    if (!m)
        return QStringLiteral("<none>");
    return m->text + QStringLiteral(" | ") + m->alternatives.join(QStringLiteral(" | "));
}

// Shows a list as "[a][b]". An empty list and a list holding one empty string both show "[]".
QString shown(const std::optional<QStringList> &list) {
    return list ? u'[' + list->join(QStringLiteral("][")) + u']' : QStringLiteral("<none>");
}

const QString lookupPath = QStringLiteral("/translate_a/single");
const QString batchPath = QStringLiteral("/translate_a/t");

} // namespace

class FreeTranslatorTest : public QObject {
    Q_OBJECT
private slots:
    // Names are trimmed and lower-cased before lookup. Known names and aliases map to the
    // service's codes. An unknown name of exactly two letters passes through lower-cased, "Ñe"
    // becoming "ñe", while anything else unknown, empty included, gives no code.
    void languageCodes_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<OptionalString>("code");
        QTest::newRow("english") << QStringLiteral("English") << OptionalString(QStringLiteral("en"));
        QTest::newRow("mandarin alias")
            << QStringLiteral("Mandarin Chinese") << OptionalString(QStringLiteral("zh-CN"));
        QTest::newRow("cantonese") << QStringLiteral("cantonese") << OptionalString(QStringLiteral("zh-TW"));
        QTest::newRow("hebrew is iw") << QStringLiteral("Hebrew") << OptionalString(QStringLiteral("iw"));
        QTest::newRow("filipino is tl")
            << QStringLiteral(" FILIPINO ") << OptionalString(QStringLiteral("tl"));
        QTest::newRow("brazilian alias")
            << QStringLiteral("Brazilian Portuguese") << OptionalString(QStringLiteral("pt"));
        QTest::newRow("two letters pass through")
            << QStringLiteral("KO ") << OptionalString(QStringLiteral("ko"));
        QTest::newRow("non-ASCII letters") << QStringLiteral("Ñe") << OptionalString(QStringLiteral("ñe"));
        QTest::newRow("longer unknown name") << QStringLiteral("Klingon") << OptionalString();
        QTest::newRow("two characters with a digit") << QStringLiteral("k1") << OptionalString();
        QTest::newRow("one letter") << QStringLiteral("x") << OptionalString();
        QTest::newRow("empty") << QString() << OptionalString();
    }
    void languageCodes() {
        QFETCH(QString, language);
        QFETCH(OptionalString, code);
        // value_or puts a readable placeholder in place of a missing code, so a failing comparison
        // prints both sides as strings.
        QCOMPARE(FreeTranslator::languageCode(language).value_or(QStringLiteral("<none>")),
                 code.value_or(QStringLiteral("<none>")));
    }

    // "+" would be read as a space by the service if it went out unencoded.
    void lookupSendsTheExactRequest() {
        // The route gives the same body to every lookup, so the second request succeeds whatever
        // its query.
        TestHttpServer server;
        server.setRoute("GET", lookupPath, Answer::json(200, R"({"sentences":[{"trans":"C++ y más"}]})"));
        FreeTranslator translator(hostsOf(server), fastTimings());

        // German becomes sl=de, spanish becomes tl=es, and hl repeats the target.
        const Outcome<Meaning> first = run(translator.lookup(
            QStringLiteral("C++ & más~"), QStringLiteral("German"), QStringLiteral("spanish")));
        QVERIFY(first.value);
        QCOMPARE(first.value->text, QStringLiteral("C++ y más"));
        // Unknown names fall back: an unknown source becomes auto and an unknown target becomes
        // en.
        const Outcome<Meaning> second = run(translator.lookup(
            QStringLiteral("a=b?c/d"), QStringLiteral("Klingon"), QStringLiteral("Elvish")));
        QVERIFY(second.value);

        const QList<TestHttpServer::Request> log = server.requests();
        QCOMPARE(log.size(), 2);
        // In the query, "+" becomes %2B, "&" %26, a space %20 and "á" its UTF-8 bytes %C3%A1,
        // while "~" stays as it is.
        QCOMPARE(log[0].requestLine,
                 QByteArray("GET /translate_a/single?client=gtx&sl=de&tl=es&hl=es&dt=t&dt=bd&dj=1"
                            "&q=C%2B%2B%20%26%20m%C3%A1s~ HTTP/1.1"));
        QCOMPARE(log[0].header("User-Agent"), QByteArray("Mozilla/5.0"));
        // A lookup is a GET with no body.
        QCOMPARE(log[0].body, QByteArray());
        // "=", "?" and "/" in the text are encoded, so they cannot split the query.
        QCOMPARE(log[1].requestLine,
                 QByteArray("GET /translate_a/single?client=gtx&sl=auto&tl=en&hl=en&dt=t&dt=bd"
                            "&dj=1&q=a%3Db%3Fc%2Fd HTTP/1.1"));
    }

    // The service may set cookies and allow caching; neither is used.
    void requestsCarryNoCookieAndAreNotCached() {
        TestHttpServer server;
        // The answer tries to set a cookie and allows an hour of caching.
        server.setRoute("GET", lookupPath,
                        Answer::json(200, R"({"sentences":[{"trans":"house"}]})")
                            .withHeader("Set-Cookie", "NID=abc; Path=/")
                            .withHeader("Cache-Control", "public, max-age=3600"));
        FreeTranslator translator(hostsOf(server), fastTimings());
        for (int i = 0; i < 2; ++i)
            QVERIFY(run(translator.lookup(QStringLiteral("casa"), QStringLiteral("Spanish"),
                                          QStringLiteral("English")))
                        .value);
        // Both identical lookups reached the server, so nothing was answered from a cache.
        QCOMPARE(server.requests().size(), 2);
        // The second request carries no Cookie header despite the Set-Cookie in the first answer.
        QVERIFY(!server.requests()[1].hasHeader("Cookie"));
    }

    void lookupAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The "trans" strings are joined in order. Entries without "trans", or with a non-string
        // one, are skipped, and the result is trimmed: "Hello" + " world\n" gives "Hello world".
        QTest::newRow("sentences joined, then trimmed")
            << QByteArray(
                   R"({"sentences":[{"trans":"Hello"},{"trans":" world\n"},{"orig":"x"},{"trans":3}]})")
            << QStringLiteral("Hola mundo") << QStringLiteral("Hello world | ");
        // Terms equal to the translation, ignoring case, are dropped from the alternatives, so
        // "house" and "House" go and the rest stay.
        QTest::newRow("alternatives without the translation, case-insensitively")
            << QByteArray(R"({"sentences":[{"trans":"house"}],
                 "dict":[{"terms":["house","House","home","dwelling","abode"]}]})")
            << QStringLiteral("casa") << QStringLiteral("house | home | dwelling | abode");
        // Up to three string terms are gathered across dict entries, skipping entries without a
        // "terms" array and non-string terms. They are kept with their spaces, so "vast" and
        // "grand" are beyond the limit.
        QTest::newRow("at most three, across entries, kept untrimmed")
            << QByteArray(R"({"sentences":[{"trans":"big"}],
                 "dict":[{"terms":[" large","Large"]},{"pos":"x"},{"terms":"huge"},{"terms":["great",1]},
                         "nope",{"terms":["LARGE ","vast","grand"]}]})")
            << QStringLiteral("grande") << QStringLiteral("big |  large | Large | LARGE ");
        // A translation equal to the input, ignoring case and surrounding spaces, counts as no
        // translation.
        QTest::newRow("translation equal to the word apart from case")
            << QByteArray(R"({"sentences":[{"trans":"Casa"}]})") << QStringLiteral(" casa ")
            << QStringLiteral("<none>");
        QTest::newRow("blank translation") << QByteArray(R"({"sentences":[{"trans":" \n"}]})")
                                           << QStringLiteral("x") << QStringLiteral("<none>");
        // Any other shape, or a body that is not strict JSON, gives no Meaning.
        QTest::newRow("no sentences")
            << QByteArray(R"({"dict":[{"terms":["a"]}]})") << QStringLiteral("x") << QStringLiteral("<none>");
        QTest::newRow("sentences not an array") << QByteArray(R"({"sentences":{"trans":"a"}})")
                                                << QStringLiteral("x") << QStringLiteral("<none>");
        QTest::newRow("top level array")
            << QByteArray(R"([{"trans":"a"}])") << QStringLiteral("x") << QStringLiteral("<none>");
        QTest::newRow("not JSON") << QByteArray("<html>") << QStringLiteral("x") << QStringLiteral("<none>");
        QTest::newRow("trailing comma is not strict JSON") << QByteArray(R"({"sentences":[{"trans":"a"},]})")
                                                           << QStringLiteral("x") << QStringLiteral("<none>");
    }
    void lookupAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(shown(FreeTranslator::parseLookup(body, text)), expected);
    }

    // Through the network path, an unchanged word surfaces as the noTranslation error rather than
    // as a Meaning.
    void lookupWithoutTranslationFails() {
        TestHttpServer server;
        server.setRoute("GET", lookupPath, Answer::json(200, R"({"sentences":[{"trans":"Casa"}]})"));
        FreeTranslator translator(hostsOf(server), fastTimings());
        const Outcome<Meaning> r = run(
            translator.lookup(QStringLiteral("casa"), QStringLiteral("Spanish"), QStringLiteral("English")));
        QCOMPARE(r.error, std::optional(FreeTranslatorError::noTranslation));
    }

    void batchAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // A string element is trimmed. An array gives its first element if that is a string. Any
        // other element gives an empty translation, so 7 becomes "".
        QTest::newRow("string, array starting with a string, number")
            << QByteArray(R"([" hola ",["casa","x"],7])") << 3 << QStringLiteral("[hola][casa][]");
        // [1,"a"] begins with a number, so it also gives an empty translation.
        QTest::newRow("other elements give empty translations")
            << QByteArray(R"([null,{},[],[1,"a"],true,"ok"])") << 6 << QStringLiteral("[][][][][][ok]");
        // The element count must equal the word count exactly, or the whole answer is rejected.
        QTest::newRow("fewer elements than words")
            << QByteArray(R"(["a","b"])") << 3 << QStringLiteral("<none>");
        QTest::newRow("more elements than words")
            << QByteArray(R"(["a","b"])") << 1 << QStringLiteral("<none>");
        QTest::newRow("not an array") << QByteArray(R"({"a":1})") << 1 << QStringLiteral("<none>");
        QTest::newRow("not JSON") << QByteArray("a,b") << 2 << QStringLiteral("<none>");
        // Zero words with an empty array is a valid, empty result.
        QTest::newRow("no words, empty array") << QByteArray("[]") << 0 << QStringLiteral("[]");
    }
    void batchAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        QFETCH(QString, expected);
        const std::optional<QStringList> parsed = FreeTranslator::parseMany(body, count);
        // An empty parsed list is shown as "[]" for the zero-word row.
        QCOMPARE(parsed && parsed->isEmpty() ? QStringLiteral("[]") : shown(parsed), expected);
    }

    // Only A-Z a-z 0-9 - . _ * stay as they are in the form body ("~" too is encoded).
    void batchSendsTheExactRequest() {
        TestHttpServer server;
        // Six elements answer the six words. The ["y"] element is unwrapped to "y".
        server.setRoute("POST", batchPath, Answer::json(200, R"(["a b","&","ñ","x",["y"],"c"])"));
        FreeTranslator translator(hostsOf(server), fastTimings());
        // The words cover a space, "&", a non-ASCII letter, the unreserved set, "~+" and an emoji
        // that needs four UTF-8 bytes.
        const QStringList words{QStringLiteral("a b"),        QStringLiteral("&"),  QStringLiteral("ñ"),
                                QStringLiteral("AZaz09-._*"), QStringLiteral("~+"), QStringLiteral("C++ 😀")};
        const Outcome<QStringList> r =
            run(translator.translateMany(words, QStringLiteral("Russian"), QStringLiteral("Mandarin")));
        QVERIFY(r.value);
        QCOMPARE(*r.value, QStringList({QStringLiteral("a b"), QStringLiteral("&"), QStringLiteral("ñ"),
                                        QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("c")}));

        const TestHttpServer::Request request = server.requests().value(0);
        // The batch request uses its own client and has no hl. Russian maps to ru and Mandarin to
        // zh-CN.
        QCOMPARE(request.requestLine,
                 QByteArray("POST /translate_a/t?client=dict-chrome-ex&sl=ru&tl=zh-CN HTTP/1.1"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(request.header("User-Agent"), QByteArray("Mozilla/5.0"));
        // Each word is its own q field, in order. A space becomes %20, not "+".
        QCOMPARE(request.body,
                 QByteArray("q=a%20b&q=%26&q=%C3%B1&q=AZaz09-._*&q=%7E%2B&q=C%2B%2B%20%F0%9F%98%80"));
    }

    void batchDefaultsAndFailures() {
        TestHttpServer server;
        // The scripted answers are served one per request, in order.
        server.script(
            "POST", batchPath,
            {Answer::json(200, "[]"), Answer::json(200, R"(["eins","zwei"])"), Answer::json(200, "[1,2,3]")});
        FreeTranslator translator(hostsOf(server), fastTimings());

        // An empty word list still sends a request, with an empty body, and uses up the first
        // scripted answer. "?" and "" fall back to auto and en.
        const Outcome<QStringList> none =
            run(translator.translateMany({}, QStringLiteral("?"), QStringLiteral("")));
        QVERIFY(none.value);
        QVERIFY(none.value->isEmpty());
        QCOMPARE(server.requests()[0].requestLine,
                 QByteArray("POST /translate_a/t?client=dict-chrome-ex&sl=auto&tl=en HTTP/1.1"));
        QCOMPARE(server.requests()[0].body, QByteArray());

        const QStringList three{QStringLiteral("uno"), QStringLiteral("dos"), QStringLiteral("tres")};
        const Outcome<QStringList> shortAnswer =
            run(translator.translateMany(three, QStringLiteral("Spanish"), QStringLiteral("German")));
        // Two elements for three words make the answer unreadable.
        QCOMPARE(shortAnswer.error, std::optional(FreeTranslatorError::unreadable));
        const Outcome<QStringList> numbers =
            run(translator.translateMany(three, QStringLiteral("Spanish"), QStringLiteral("German")));
        // Three numbers match the count, so each becomes an empty translation.
        QVERIFY(numbers.value);
        QCOMPARE(*numbers.value, QStringList({QString(), QString(), QString()}));
    }

    // A status outside 2xx is the service's refusal, whatever body comes with it.
    void statusOutside2xxIsUnavailable_data() {
        // Any status outside 2xx counts, including 304 and 404.
        QTest::addColumn<int>("status");
        QTest::newRow("429") << 429;
        QTest::newRow("503") << 503;
        QTest::newRow("500") << 500;
        QTest::newRow("404") << 404;
        QTest::newRow("304") << 304;
    }
    void statusOutside2xxIsUnavailable() {
        QFETCH(int, status);
        TestHttpServer server;
        // The bodies are valid answers, yet the status alone makes both calls unavailable.
        server.setRoute("GET", lookupPath, Answer::json(status, R"({"sentences":[{"trans":"house"}]})"));
        server.setRoute("POST", batchPath, Answer::json(status, R"(["house"])"));
        FreeTranslator translator(hostsOf(server), fastTimings());
        QCOMPARE(
            run(translator.lookup(QStringLiteral("casa"), QStringLiteral("es"), QStringLiteral("en"))).error,
            std::optional(FreeTranslatorError::unavailable));
        QCOMPARE(run(translator.translateMany({QStringLiteral("casa")}, QStringLiteral("es"),
                                              QStringLiteral("en")))
                     .error,
                 std::optional(FreeTranslatorError::unavailable));
    }

    void noAnswerIsATransportError() {
        TestHttpServer server;
        // The server closes the connection without answering. This must surface as a transport
        // error, not as a service error.
        server.setRoute("GET", lookupPath, Answer::drop());
        FreeTranslator translator(hostsOf(server), fastTimings());
        const Outcome<Meaning> dropped =
            run(translator.lookup(QStringLiteral("casa"), QStringLiteral("es"), QStringLiteral("en")));
        QVERIFY(dropped.transport);
        QVERIFY(!dropped.error);

        // With nothing listening, the connection is refused, and the caller sees that exact
        // network code.
        server.stopListening();
        const Outcome<QStringList> refused = run(
            translator.translateMany({QStringLiteral("casa")}, QStringLiteral("es"), QStringLiteral("en")));
        QCOMPARE(refused.transport, std::optional(QNetworkReply::ConnectionRefusedError));
        QVERIFY(!refused.error);
    }

    void idleServerTimesOut() {
        TestHttpServer server;
        // The server accepts the request but never sends data, so only the 300 ms inactivity
        // time-out can end it.
        server.setRoute("GET", lookupPath, Answer::hang());
        FreeTranslator translator(hostsOf(server), fastTimings());
        QElapsedTimer clock;
        clock.start();
        const Outcome<Meaning> r =
            run(translator.lookup(QStringLiteral("casa"), QStringLiteral("es"), QStringLiteral("en")));
        QVERIFY(r.transport);
        QVERIFY(!r.error);
        QVERIFY2(clock.elapsed() >= 285, qPrintable(QString::number(clock.elapsed())));
        // Exactly one request was made, so the time-out did not lead to a second try.
        QCOMPARE(server.requests().size(), 1);
    }

    // The inactivity time-out restarts with every piece of data: a slow answer within it arrives.
    void answerWithinTheTimeOutArrives() {
        TestHttpServer server;
        // The 150 ms delay stays under the 300 ms inactivity time-out.
        server.setRoute("GET", lookupPath,
                        Answer::json(200, R"({"sentences":[{"trans":"house"}]})").after(150ms));
        FreeTranslator translator(hostsOf(server), fastTimings());
        const Outcome<Meaning> r =
            run(translator.lookup(QStringLiteral("casa"), QStringLiteral("es"), QStringLiteral("en")));
        QVERIFY(r.value);
    }

    // However steadily an answer keeps coming, the request ends; an answer past 1 MiB is refused
    // as soon as it shows; a compressed answer is read.
    void answersThatNeverEndOrAreTooLarge_data() {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("outcome");
        // Sends 1 KiB every 20 ms, well inside the inactivity time-out, so only the overall
        // ceiling can end it.
        QTest::newRow("never ends") << Answer::endless(200, QByteArray(1024, ' '), 20ms) << QStringLiteral("timed out");
        // 256 KiB every 5 ms passes 1 MiB within a few chunks, well before the 400 ms ceiling, and
        // the answer is refused as unreadable.
        QTest::newRow("past 1 MiB") << Answer::endless(200, QByteArray(256 * 1024, ' '), 5ms)
                                    << QStringLiteral("unreadable");
        // A windowBits of 16 + MAX_WBITS makes zlib write a gzip wrapper, matching the
        // Content-Encoding header.
        QTest::newRow("gzip") << Answer::json(200, compressed(R"({"sentences":[{"trans":"house"}]})", 16 + MAX_WBITS))
                                     .withHeader("Content-Encoding", "gzip")
                              << QStringLiteral("house");
    }
    void answersThatNeverEndOrAreTooLarge() {
        QFETCH(Answer, answer);
        QFETCH(QString, outcome);
        TestHttpServer server;
        server.setRoute("GET", lookupPath, answer);
        Timings timings = fastTimings();
        // Caps the whole request at 400 ms, however steadily data keeps arriving.
        timings.requestCeiling = 400ms;
        FreeTranslator translator(hostsOf(server), timings);
        QElapsedTimer clock;
        clock.start();
        // The 10 s outer limit makes a request that never ends fail the test instead of hanging
        // it. r.finished checks that it ended.
        const auto r = awaitTask(translator.lookup(QStringLiteral("casa"), QStringLiteral("es"), QStringLiteral("en")), 10s);
        QVERIFY(r.finished);
        if (outcome == QStringLiteral("timed out")) {
            const auto transport = r.errorAs<TransportError>();
            QVERIFY(transport);
            // Hitting the ceiling ends the request as a canceled operation, reported as a
            // TransportError.
            QCOMPARE(transport->code(), QNetworkReply::OperationCanceledError);
            QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
        } else if (outcome == QStringLiteral("unreadable")) {
            const auto error = r.errorAs<FreeTranslatorException>();
            QVERIFY(error);
            QCOMPARE(error->error(), FreeTranslatorError::unreadable);
        } else {
            QVERIFY(r.succeeded());
            QCOMPARE(r.value->text, outcome);
        }
    }

    void builtInHostsAreHttps() {
        // The built-in hosts must use https and must differ between lookup and batch.
        const FreeTranslator::Hosts hosts = FreeTranslator::Hosts::builtIn();
        QCOMPARE(hosts.lookup.scheme(), QStringLiteral("https"));
        QCOMPARE(hosts.batch.scheme(), QStringLiteral("https"));
        QVERIFY(hosts.lookup.host() != hosts.batch.host());
    }
};

QTEST_GUILESS_MAIN(FreeTranslatorTest)
#include "tst_freetranslator.moc"
