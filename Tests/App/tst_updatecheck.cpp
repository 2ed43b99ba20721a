// The update check: version comparison, the request, and which answers offer an update.
#include "Compressed.h"
#include "FakeService.h"
#include "Shell/UpdateCheck.h"
#include "TestHttpServer.h"
#include "TimeBounds.h"

#include <QElapsedTimer>
#include <QTest>
#include "AppTestMain.h"

using Answer = TestHttpServer::Answer;
// Registers Answer with the meta-type system so it can serve as a QTest column type in
// answersEndAtTheirBounds_data and be read back with QFETCH.
Q_DECLARE_METATYPE(TestHttpServer::Answer)
using namespace std::chrono_literals;

// Each slot runs on its own and starts a fresh TestHttpServer where it needs one, so the recorded
// request counts belong to that test alone.
class UpdateCheckTest : public QObject {
    Q_OBJECT
private slots:
    // The rows expect isNewer(a, b) to be true only when both strings read as dot-separated
    // numbers and a is greater. Parts compare as numbers ("1.2.10" beats "1.2.9", "2" loses to
    // "10"), and missing parts count as zero ("1.3" equals "1.3.0"). An empty part between dots is
    // skipped ("1..3" beats "1.2", "1..2" equals it), and a leading '+' is read. Blanks, letters,
    // '-', an empty string or a part above the 64-bit range make a side unreadable, so the answer
    // is false.
    void comparesVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch") << "1.2.10" << "1.2.9" << true;
        QTest::newRow("2 vs 10") << "2" << "10" << false;
        QTest::newRow("equal with zero") << "1.3" << "1.3.0" << false;
        QTest::newRow("zero with equal") << "1.3.0" << "1.3" << false;
        QTest::newRow("longer") << "1.3.1" << "1.3" << true;
        QTest::newRow("double dot") << "1..3" << "1.2" << true;
        QTest::newRow("double dot equal") << "1..2" << "1.2" << false;
        QTest::newRow("same") << "1.2.3" << "1.2.3" << false;
        QTest::newRow("prefix") << "v2.0" << "1.0" << false;
        QTest::newRow("suffix") << "2.0-beta" << "1.0" << false;
        QTest::newRow("older unreadable") << "2.0" << "1.0-beta" << false;
        QTest::newRow("empty") << "" << "1.0" << false;
        QTest::newRow("nothing newer than empty") << "9" << "" << false;
        QTest::newRow("dev") << "1.0" << "dev" << false;
        QTest::newRow("leading blank") << " 1.2" << "1.0" << false;
        QTest::newRow("inner blank") << "1. 2" << "1.0" << false;
        QTest::newRow("trailing blank") << "1.2 " << "1.0" << false;
        QTest::newRow("plus sign") << "+2" << "1" << true;
        QTest::newRow("minus sign") << "1.-1" << "1" << false;
        QTest::newRow("only dots") << "..." << "1" << false;
        QTest::newRow("beyond 64 bits") << "99999999999999999999" << "1" << false;
        QTest::newRow("largest 64-bit") << "9223372036854775807" << "1" << true;
    }
    void comparesVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        // Both directions of each pair need their own row; "equal with zero" and "zero with equal"
        // both expect false, so zero padding is symmetric.
        QCOMPARE(UpdateCheck::isNewer(a, b), newer);
    }

    // The rows expect checkUrl to keep any path of the base and append v1/apps/mac with exactly
    // one slash, whether or not the base ends in '/'.
    void buildsTheAddressWithOneSlash_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host") << "https://api.example.com" << "https://api.example.com/v1/apps/mac";
        QTest::newRow("host slash") << "https://api.example.com/" << "https://api.example.com/v1/apps/mac";
        QTest::newRow("path") << "https://example.com/api" << "https://example.com/api/v1/apps/mac";
        QTest::newRow("path slash") << "https://example.com/api/" << "https://example.com/api/v1/apps/mac";
    }
    void buildsTheAddressWithOneSlash()
    {
        QFETCH(QString, base);
        QFETCH(QString, expected);
        QCOMPARE(UpdateCheck::checkUrl(QUrl(base)).toString(), expected);
    }

    // The rows expect downloadUrl to resolve relative addresses against the base, accept https,
    // and accept plain http only under an http base. file, custom schemes, javascript and
    // addresses that do not parse give no address.
    void acceptsOnlySafeDownloadAddresses_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("absolute https") << "https://api.example.com" << "https://dl.example.com/v.deb"
                                        << "https://dl.example.com/v.deb";
        QTest::newRow("relative") << "https://api.example.com" << "/downloads/v2" << "https://api.example.com/downloads/v2";
        QTest::newRow("relative no slash") << "https://api.example.com/" << "downloads/v2"
                                           << "https://api.example.com/downloads/v2";
        QTest::newRow("file") << "https://api.example.com" << "file:///usr/bin/xterm" << "";
        QTest::newRow("custom scheme") << "https://api.example.com" << "myapp://run?x=1" << "";
        QTest::newRow("http under https") << "https://api.example.com" << "http://dl.example.com/v" << "";
        QTest::newRow("http under http") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080/v"
                                         << "http://127.0.0.1:8080/v";
        QTest::newRow("javascript") << "https://api.example.com" << "javascript:alert(1)" << "";
        QTest::newRow("invalid") << "https://api.example.com" << "https://exa mple.com/%zz" << "";
    }
    void acceptsOnlySafeDownloadAddresses()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        const auto result = UpdateCheck::downloadUrl(QUrl(base), url);
        // An absent result is compared as an empty string, matching the empty "expected" of the
        // rejected rows.
        QCOMPARE(result ? result->toString() : QString(), expected);
    }

    // A relative download path comes back resolved against the server's address, and a "notes"
    // field of the wrong type (a number here) does not stop the offer.
    void offersANewerReleaseWithoutCredentials()
    {
        TestHttpServer server;
        server.setRoute("GET", QStringLiteral("/v1/apps/mac"),
                        Answer::json(200, "{\"version\":\"2.1.0\",\"url\":\"/download/verbly-2.1.0.deb\",\"notes\":1}"));
        const auto outcome = awaitTask(UpdateCheck::newer(QStringLiteral("2.0.5"), server.url()));
        QVERIFY(outcome.finished && outcome.value);
        const std::optional<MacUpdate> update = *outcome.value;
        QVERIFY(update);
        QCOMPARE(update->version, QStringLiteral("2.1.0"));
        QCOMPARE(update->url, server.url(QStringLiteral("/download/verbly-2.1.0.deb")));
        // Exactly one request, with no Authorization header, sent to the check path.
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(!server.requests().first().hasHeader("Authorization"));
        QCOMPARE(server.requests().first().target, QByteArray("/v1/apps/mac"));
    }

    // Every row expects nothing offered. This covers any status but 200 (even 201), a missing or
    // non-string version or url, a body that is not a JSON object, a version not newer than the
    // running "1.0" (including " 9.0", which is unreadable), and a url with a disallowed scheme.
    void offersNothingForOtherAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QByteArray good = "{\"version\":\"9.0\",\"url\":\"https://dl.example.com/v9\"}";
        QTest::newRow("201") << 201 << good;
        QTest::newRow("204") << 204 << QByteArray();
        QTest::newRow("500") << 500 << good;
        QTest::newRow("404") << 404 << good;
        QTest::newRow("no url") << 200 << QByteArray("{\"version\":\"9.0\"}");
        QTest::newRow("numeric version") << 200 << QByteArray("{\"version\":9,\"url\":\"https://dl.example.com/v9\"}");
        QTest::newRow("numeric url") << 200 << QByteArray("{\"version\":\"9.0\",\"url\":7}");
        QTest::newRow("not json") << 200 << QByteArray("<html>upgrade!</html>");
        QTest::newRow("array") << 200 << QByteArray("[\"9.0\",\"https://dl.example.com/v9\"]");
        QTest::newRow("same version") << 200 << QByteArray("{\"version\":\"1.0\",\"url\":\"https://dl.example.com/v\"}");
        QTest::newRow("older") << 200 << QByteArray("{\"version\":\"0.9\",\"url\":\"https://dl.example.com/v\"}");
        QTest::newRow("blank in version") << 200 << QByteArray("{\"version\":\" 9.0\",\"url\":\"https://dl.example.com/v\"}");
        QTest::newRow("file url") << 200 << QByteArray("{\"version\":\"9.0\",\"url\":\"file:///etc/passwd\"}");
        QTest::newRow("custom scheme") << 200 << QByteArray("{\"version\":\"9.0\",\"url\":\"steam://run/1\"}");
    }
    void offersNothingForOtherAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        TestHttpServer server;
        server.setRoute("GET", QStringLiteral("/v1/apps/mac"), Answer::json(status, body));
        const auto outcome = awaitTask(UpdateCheck::newer(QStringLiteral("1.0"), server.url()));
        QVERIFY(outcome.finished && outcome.value);
        // outcome.value is set, so the check finished normally; what it holds is empty, so no
        // update is offered.
        QVERIFY(!*outcome.value);
    }

    // A server that never answers and a port that refuses connections both end the check normally
    // with nothing offered, not with an error.
    void offersNothingWhenUnreachableOrStalled()
    {
        TestHttpServer server;
        server.setRoute("GET", QStringLiteral("/v1/apps/mac"), Answer::hang());
        // The 200 ms third argument keeps the stalled case short; the server keeps the connection
        // open without answering.
        const auto stalled =
            awaitTask(UpdateCheck::newer(QStringLiteral("1.0"), server.url(), std::chrono::milliseconds(200)));
        QVERIFY(stalled.finished && stalled.value && !*stalled.value);

        // The address is taken before stopListening, so the second check dials a port that no
        // longer accepts.
        const QUrl closed = server.url();
        server.stopListening();
        const auto refused = awaitTask(UpdateCheck::newer(QStringLiteral("1.0"), closed));
        QVERIFY(refused.finished && refused.value && !*refused.value);
    }

    // The check's answer is a version and an address: one that trickles without end ends at the
    // ceiling, one larger than 64 KiB (as sent or once decoded) at once, and nothing is offered.
    // Compressed answers are read.
    void answersEndAtTheirBounds_data()
    {
        // endsAtCeiling selects the timing check: the run must last about the ceiling, or else end
        // in under 4 s.
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<bool>("endsAtCeiling"); // else well before it
        const QByteArray release = "{\"version\":\"9.0\",\"url\":\"/v9\"}";
        // The release followed by 2 MiB of spaces is still valid JSON, so only the size bound
        // keeps it from being offered.
        const QByteArray padded = release + QByteArray(2 * 1024 * 1024, ' ');
        // One space every 20 ms never nears 64 KiB, so only the ceiling can end this answer.
        QTest::newRow("trickling without end") << Answer::endless(200, " ", 20ms) << false << true;
        // Whole, it would take 3 s; read whole, it would offer the release.
        QTest::newRow("2 MiB") << Answer::json(200, padded).trickled(64 * 1024, 100ms) << false << false;
        // 64 KiB every 5 ms passes the 64 KiB bound within a few chunks, so it ends long before
        // the ceiling.
        QTest::newRow("streaming without end") << Answer::endless(200, QByteArray(64 * 1024, ' '), 5ms) << false
                                               << false;
        // Gzip shrinks the padding on the wire, so only the bound on the decoded size can stop it.
        QTest::newRow("2 MiB once decoded")
            << Answer::json(200, compressed(padded, 16 + MAX_WBITS)).withHeader("Content-Encoding", "gzip") << false
            << false;
        // With zlib, 16 + MAX_WBITS writes a gzip wrapper and MAX_WBITS a zlib (deflate) wrapper,
        // matching each row's Content-Encoding header.
        QTest::newRow("gzip")
            << Answer::json(200, compressed(release, 16 + MAX_WBITS)).withHeader("Content-Encoding", "gzip") << true
            << false;
        QTest::newRow("deflate")
            << Answer::json(200, compressed(release, MAX_WBITS)).withHeader("Content-Encoding", "deflate") << true
            << false;
    }
    void answersEndAtTheirBounds()
    {
        QFETCH(Answer, answer);
        QFETCH(bool, offered);
        QFETCH(bool, endsAtCeiling);
        TestHttpServer server;
        server.setRoute("GET", QStringLiteral("/v1/apps/mac"), answer);
        // The 8 s ceiling for the other rows lies well past the 4 s limit checked below, so ending
        // in time shows that the size bound ended the answer, not the ceiling.
        const auto ceiling = endsAtCeiling ? 1s : 8s;
        QElapsedTimer clock;
        clock.start();
        // awaitTask waits 10 s, longer than either ceiling, so a check that ignores its ceiling
        // shows up as unfinished instead of hanging the test.
        const auto outcome = awaitTask(UpdateCheck::newer(QStringLiteral("1.0"), server.url(), 5s, ceiling), 10s);
        QVERIFY2(outcome.finished, "the check still waits");
        QVERIFY(outcome.value);
        QCOMPARE(bool(*outcome.value), offered);
        if (endsAtCeiling)
            VERIFY_ENDED_AT_DEADLINE(clock, ceiling);
        else
            QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        // A single request: no row retries after being cut off.
        QCOMPARE(server.requests().size(), 1);
    }

    // The program quits during the check: the request is abandoned and the check ends at once,
    // with nothing on offer; once stopped, a check asks nothing.
    void aStopEndsTheCheckAtOnce()
    {
        // The server holds the request open, so only the stop can end this check before its 60 s
        // and 75 s limits.
        TestHttpServer server;
        server.setRoute("GET", QStringLiteral("/v1/apps/mac"), Answer::hang());
        Stopper stopper;
        const auto outcome = startTask(UpdateCheck::newer(QStringLiteral("1.0"), server.url(), 60s, 75s, &stopper));
        // Waiting for the request to arrive makes sure the stop hits a request already in flight.
        QVERIFY(server.waitForRequests(1));
        QVERIFY(!outcome->finished);

        stopper.stop();

        // Checked right after stop() returns, with no event-loop turn in between, so the stop must
        // finish the check at once.
        QVERIFY2(outcome->finished, "the check still waits after the stop");
        QVERIFY(outcome->value && !*outcome->value);
        // A check started with a stopper that has already stopped finishes before startTask
        // returns.
        const auto later = startTask(UpdateCheck::newer(QStringLiteral("1.0"), server.url(), 60s, 75s, &stopper));
        QVERIFY(later->finished && later->value && !*later->value);
        // The wait gives a late request from either check time to reach the server before the
        // count is taken.
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 1);
    }

    void aRunningBuildWithoutVersionGetsNothing()
    {
        TestHttpServer server;
        server.setRoute("GET", QStringLiteral("/v1/apps/mac"), Answer::json(200, "{\"version\":\"9.0\",\"url\":\"/v9\"}"));
        // "dev" is unreadable as a version, so even 9.0 counts as not newer and nothing is
        // offered.
        const auto outcome = awaitTask(UpdateCheck::newer(QStringLiteral("dev"), server.url()));
        QVERIFY(outcome.finished && outcome.value && !*outcome.value);
    }
};

// Freed memory is filled, so that Qt (which the sanitizer does not watch) using a reply after it
// was freed faults at once instead of reading what was left there.
extern "C" const char *__asan_default_options()
{
    // Tells AddressSanitizer to fill up to 4096 bytes of each freed block.
    return "max_free_fill_size=4096";
}

VERBLY_GUILESS_TEST_MAIN(UpdateCheckTest)
#include "tst_updatecheck.moc"
