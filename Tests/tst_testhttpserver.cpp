// The local HTTP server the service tests stand on: answer order, logging, delays, hangs,
// dropped and refused connections, endless answers, and its own request parsing.
#include "TestHttpServer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using Answer = TestHttpServer::Answer;

namespace {

// Keeps what a test needs from a finished reply, so the reply itself can be deleted at once;
// header names are stored lowercased, which makes lookups ignore case.
struct Result {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant status;
    QByteArray body;
    // Lowercases the asked name so it matches the keys that finish inserts; a header that is
    // absent gives an empty array.
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QHash<QByteArray, QByteArray> headers;
};

// Takes ownership of the reply and deletes it on return, then copies out its error, status, body
// and headers. A reply still running after 10 seconds only logs a warning, so the comparisons that
// follow report the failure.
Result finish(QNetworkReply *reply) {
    std::unique_ptr<QNetworkReply> owner(reply);
    // qWaitFor keeps the event loop running, and that is what lets the server in this same thread
    // accept the connection and answer it.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        qWarning("reply did not finish");
    Result r;
    r.error = reply->error();
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply that failed or was aborted may be closed, and its body is then left empty.
    if (reply->isOpen())
        r.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs())
        r.headers.insert(pair.first.toLower(), pair.second);
    return r;
}

} // namespace

class TestHttpServerTest : public QObject {
    Q_OBJECT
private slots:
    // Answers are looked for in this order: each scripted answer once, in list order, then the
    // route on every later request, then the handler, then 404. For /a that gives 425, then 200,
    // then 201 for good.
    void answersComeFromScriptThenRouteThenHandlerThenNotFound() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        server.script("GET", QStringLiteral("/a"), {Answer(425, "early"), Answer::json(200, "{}")});
        server.setRoute("GET", QStringLiteral("/a"), Answer(201, "route").withHeader("X-Kind", "route"));
        int handled = 0;
        server.setHandler([&](const TestHttpServer::Request &request) -> std::optional<Answer> {
            ++handled;
            if (request.path == QStringLiteral("/fake"))
                return Answer(202, "handler:" + request.query.queryItemValue(QStringLiteral("n")).toUtf8());
            return std::nullopt;
        });

        const QUrl a = server.url(QStringLiteral("/a"));
        const Result first = finish(nam.get(QNetworkRequest(a)));
        QCOMPARE(first.status.toInt(), 425);
        QCOMPARE(first.body, QByteArray("early"));
        const Result second = finish(nam.get(QNetworkRequest(a)));
        QCOMPARE(second.status.toInt(), 200);
        QCOMPARE(second.header("Content-Type"), QByteArray("application/json"));
        for (int i = 0; i < 2; ++i) {
            const Result routed = finish(nam.get(QNetworkRequest(a)));
            QCOMPARE(routed.status.toInt(), 201);
            QCOMPARE(routed.body, QByteArray("route"));
            QCOMPARE(routed.header("X-Kind"), QByteArray("route"));
        }
        const Result fake = finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/fake?n=7")))));
        QCOMPARE(fake.status.toInt(), 202);
        QCOMPARE(fake.body, QByteArray("handler:7"));
        const Result missing = finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/nothing")))));
        QCOMPARE(missing.status.toInt(), 404);
        // The handler was consulted only for /fake and /nothing; the four /a requests were
        // answered before it was reached.
        QCOMPARE(handled, 2);
        // A POST to a path scripted for GET is not answered by that script.
        QNetworkRequest postRequest(a);
        postRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain"));
        const Result post = finish(nam.post(postRequest, QByteArray("x")));
        QCOMPARE(post.status.toInt(), 404);
        // Seven requests in all: two scripted, two routed, /fake, /nothing and the POST. Filtering
        // by method and path leaves the four GETs of /a.
        QCOMPARE(server.requests().size(), 7);
        QCOMPARE(server.requests("GET", QStringLiteral("/a")).size(), 4);
    }

    void everyRequestIsLoggedAsSent() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        // The percent-encoded query shows that the log keeps the target as sent while the parsed
        // query decodes it.
        QNetworkRequest request(server.url(QStringLiteral("/v1/reply?b=%2B&a=x%20y")));
        request.setRawHeader("X-Token", "secret-ish");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        // The time is taken before sending, so that arrivedAt can be checked against it on the
        // same clock.
        const auto before = TestHttpServer::Clock::now();
        finish(nam.post(request, QByteArray("{\"text\":\"こんにちは\"}")));
        finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/second")))));

        const QList<TestHttpServer::Request> log = server.requests();
        QCOMPARE(log.size(), 2);
        const TestHttpServer::Request &r = log[0];
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.requestLine, QByteArray("POST /v1/reply?b=%2B&a=x%20y HTTP/1.1"));
        QCOMPARE(r.target, QByteArray("/v1/reply?b=%2B&a=x%20y"));
        QCOMPARE(r.rawQuery(), QByteArray("b=%2B&a=x%20y"));
        QCOMPARE(r.path, QStringLiteral("/v1/reply"));
        // Full decoding turns %2B into a literal plus sign, not a space.
        QCOMPARE(r.query.queryItemValue(QStringLiteral("b"), QUrl::FullyDecoded), QStringLiteral("+"));
        QCOMPARE(r.query.queryItemValue(QStringLiteral("a"), QUrl::FullyDecoded), QStringLiteral("x y"));
        QCOMPARE(r.header("x-token"), QByteArray("secret-ish"));
        QCOMPARE(r.header("CONTENT-TYPE"), QByteArray("application/json"));
        QVERIFY(!r.hasHeader("Cookie"));
        QCOMPARE(QString::fromUtf8(r.body), QStringLiteral("{\"text\":\"こんにちは\"}"));
        QVERIFY(r.arrivedAt >= before);
        QVERIFY(log[1].arrivedAt >= r.arrivedAt);
        // A GET without a body is logged with an empty body, not a missing one.
        QCOMPARE(log[1].body, QByteArray());

        server.clearRequests();
        QVERIFY(server.requests().isEmpty());
    }

    void delayedAnswerComesNoEarlier() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        server.script("GET", QStringLiteral("/slow"), {Answer(200, "late").after(150ms)});
        QElapsedTimer clock;
        clock.start();
        const Result r = finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/slow")))));
        // On failure the message shows the elapsed milliseconds.
        QVERIFY2(clock.elapsed() >= 150, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(r.body, QByteArray("late"));
    }

    void hangingAnswerNeverComes() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        server.setRoute("GET", QStringLiteral("/idle"), Answer::hang());
        QNetworkRequest request(server.url(QStringLiteral("/idle")));
        // The server never answers, so Qt cancels the transfer after 200 ms of silence. That is
        // reported as OperationCanceledError, with no status code.
        request.setTransferTimeout(200);
        const Result r = finish(nam.get(request));
        QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
        QVERIFY(!r.status.isValid());
        QCOMPARE(server.requests().size(), 1);
    }

    // A body that never ends keeps coming in chunks until the client gives up; the server then
    // lets the connection go.
    void endlessAnswerKeepsComingUntilTheClientLeaves() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        // The body has no end, so it is sent with chunked transfer encoding, repeating "abc" every
        // 5 ms.
        server.setRoute("GET", QStringLiteral("/stream"), Answer::endless(200, "abc", 5ms));
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(server.url(QStringLiteral("/stream")))));
        // 30 bytes are ten copies of "abc"; waiting for them shows that more than one piece has
        // arrived.
        QVERIFY(QTest::qWaitFor([&] { return reply->bytesAvailable() >= 30; }, 5000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(reply->rawHeader("Transfer-Encoding"), QByteArray("chunked"));
        QVERIFY(!reply->hasRawHeader("Content-Length"));
        QVERIFY(!reply->isFinished());
        // The first nine bytes are exactly three copies, so nothing but the repeated text reaches
        // the body.
        QCOMPARE(reply->read(9), QByteArray("abcabcabc"));
        reply->abort();
        // Once the client aborts, the server has to notice the closed socket and let it go.
        QVERIFY(QTest::qWaitFor([&] { return server.openConnections() == 0; }, 5000));
    }

    void droppedConnectionHasNoStatus() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        // The connection is closed without any answer, so the test accepts any network error, as
        // long as there is no status.
        server.setRoute("GET", QStringLiteral("/drop"), Answer::drop());
        const Result r = finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/drop")))));
        QVERIFY(r.error != QNetworkReply::NoError);
        QVERIFY(!r.status.isValid());
        // The request was parsed and logged before the connection was dropped.
        QVERIFY(!server.requests().isEmpty());
    }

    void stoppedServerRefusesConnectionsAndCanResume() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        server.setRoute("GET", QStringLiteral("/x"), Answer(200, "up"));
        QCOMPARE(finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/x"))))).body, QByteArray("up"));

        server.stopListening();
        QVERIFY(!server.isListening());
        const Result refused = finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/x")))));
        QCOMPARE(refused.error, QNetworkReply::ConnectionRefusedError);
        QVERIFY(!refused.status.isValid());

        // The GET after resuming reaches the route set before the stop, so routes outlast a stop.
        QVERIFY(server.resumeListening());
        QCOMPARE(finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/x"))))).body, QByteArray("up"));
    }

    void stoppingAbortsAHangingRequest() {
        TestHttpServer server;
        QNetworkAccessManager nam;
        server.setRoute("GET", QStringLiteral("/idle"), Answer::hang());
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(server.url(QStringLiteral("/idle")))));
        // Waiting until the server has logged the request makes sure the stop meets a connection
        // that is open and hanging, rather than one not yet made.
        QVERIFY(server.waitForRequests(1));
        server.stopListening();
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
        QVERIFY(reply->error() != QNetworkReply::NoError);
    }

    // Two requests written at once on one connection, one with a chunked body: both are
    // parsed and answered in order.
    void pipelinedAndChunkedRequestsAreParsed() {
        TestHttpServer server;
        // The handler echoes the method, path and body, so each answer shows what the parser made
        // of its request.
        server.setHandler([](const TestHttpServer::Request &r) -> std::optional<Answer> {
            return Answer(200, r.method + ' ' + r.path.toUtf8() + ':' + r.body);
        });
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        // The first body comes in two chunks: three bytes, then four bytes behind the extension
        // ";ext=1", which must be ignored. A zero chunk ends it. The second request follows in the
        // same write.
        socket.write("POST /one HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"
                     "PUT /two HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
        QByteArray received;
        // The socket is read until the server closes it, which the second request's Connection:
        // close asks for.
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        received += socket.readAll();
        // The lengths are traced byte by byte: "POST /one:abcdefg" is 4+1+4+1+7 = 17, and "PUT
        // /two:hi" is 3+1+4+1+2 = 11. Only the second answer carries Connection: close.
        QCOMPARE(received, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nPOST /one:abcdefg"
                                      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                                      "PUT /two:hi"));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[0].body, QByteArray("abcdefg"));
    }

    void malformedRequestGetsBadRequest() {
        TestHttpServer server;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        // A request line with no target and no version.
        socket.write("NONSENSE\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
        QVERIFY(socket.readAll().startsWith("HTTP/1.1 400 "));
        // A request that could not be parsed gets a 400 answer but is not added to the log.
        QVERIFY(server.requests().isEmpty());
    }
};

// Runs the tests on a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHttpServerTest)
#include "tst_testhttpserver.moc"
