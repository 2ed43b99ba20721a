// A small HTTP/1.1 server on 127.0.0.1 for tests, living in the test's own event loop.
//
// Answers are chosen per request in this order:
//   1. the next scripted answer of the route (method + path), each used once;
//   2. the permanent answer of the route (setRoute);
//   3. the handler (setHandler), which may decline by returning std::nullopt;
//   4. 404 with an empty body.
// Every request is logged (method, target, path, query, headers, body, arrival time on a steady
// clock) before it is answered. An answer can carry any status number (also ones Qt has no name
// for), extra headers, a delay, a body that trickles in, or never come at all (hang) or be a
// dropped connection, or a body that never ends.
//
//   TestHttpServer server;                       // listens at once on an ephemeral port
//   server.script("POST", "/v1/reply", {TestHttpServer::Answer(429), TestHttpServer::Answer::json(200,
//   body)}); server.setRoute("GET", "/health", TestHttpServer::Answer(200, "ok"));
//   server.setHandler([&](const TestHttpServer::Request &r) -> std::optional<TestHttpServer::Answer> { ...
//   }); QUrl base = server.url();                    // http://127.0.0.1:<port>
//   ... run the client ...
//   QCOMPARE(server.requests().size(), 2);
//   server.stopListening();                      // later connections to url() are refused
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    using Header = QPair<QByteArray, QByteArray>;

    struct Request {
        QByteArray method;      // "GET", "POST", ...
        QByteArray target;      // the request target exactly as sent: "/path?a=1&b=%2B"
        QByteArray requestLine; // "GET /path?a=1 HTTP/1.1"
        QString path;           // decoded path without the query
        QUrlQuery query;        // the query of the target
        QList<Header> headers;  // in arrival order, names as sent
        QByteArray body;        // decoded from chunked transfer when the client used it
        Clock::time_point arrivedAt;

        // The first value of a header, the name compared without regard to case; empty when absent.
        [[nodiscard]] QByteArray header(const QByteArray &name) const;
        [[nodiscard]] bool hasHeader(const QByteArray &name) const;
        // The raw (still percent-encoded) query string, without the "?".
        [[nodiscard]] QByteArray rawQuery() const;
    };

    struct Answer {
        int status = 200;
        QByteArray body;
        QList<Header> headers; // Content-Length is added by the server
        std::chrono::milliseconds delay{0};
        bool hangs = false; // never answers; the connection stays open until the server stops
        bool drops = false; // closes the connection without an answer (after the delay)
        // The head and the first half of the body go out, then the connection closes: an answer cut off
        // on its way, which a client cannot take for a connection that never got through.
        bool cutShort = false;
        // When set, the body goes out trickleBytes at a time, one piece every trickleInterval
        // (the head at once, after the delay).
        qsizetype trickleBytes = 0;
        std::chrono::milliseconds trickleInterval{0};
        // When set, the body never ends: the head goes out without a length (chunked), then this
        // piece as one chunk every trickleInterval, until the client gives up.
        QByteArray endlessPiece;

        Answer(int status = 200, QByteArray body = {}, QList<Header> headers = {})
            : status(status), body(std::move(body)), headers(std::move(headers)) {}

        static Answer json(int status, const QByteArray &body);
        static Answer hang();
        static Answer drop();
        static Answer endless(int status, const QByteArray &piece, std::chrono::milliseconds interval);

        [[nodiscard]] Answer after(std::chrono::milliseconds wait) const;
        [[nodiscard]] Answer trickled(qsizetype bytes, std::chrono::milliseconds interval) const;
        [[nodiscard]] Answer withHeader(const QByteArray &name, const QByteArray &value) const;
    };

    using Handler = std::function<std::optional<Answer>(const Request &)>;

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // "http://127.0.0.1:<port>" followed by path (which should start with "/" when given).
    [[nodiscard]] QUrl url(const QString &path = {}) const;
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] bool isListening() const;

    // Answers used once each, in order, for requests to method + path; appended to any still queued.
    void script(const QByteArray &method, const QString &path, const QList<Answer> &answers);
    // The answer for every request to method + path once its script is used up.
    void setRoute(const QByteArray &method, const QString &path, const Answer &answer);
    // Called for requests that neither a script nor a route answers.
    void setHandler(Handler handler);
    // Forgets scripts, routes and the handler (the request log stays).
    void clearAnswers();

    [[nodiscard]] QList<Request> requests() const { return m_requests; }
    [[nodiscard]] QList<Request> requests(const QByteArray &method, const QString &path) const;
    void clearRequests() { m_requests.clear(); }
    // The answer chosen for the newest request, known from the moment requestReceived() is
    // emitted for it (a delayed answer is sent later; one that hangs or drops says so).
    [[nodiscard]] const std::optional<Answer> &lastAnswer() const { return m_lastAnswer; }
    // Spins the event loop until at least count requests are logged; false on time-out.
    bool waitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Connections clients still hold open (one waiting for a hanging answer stays open until
    // its client gives up); a client's close is seen once the event loop has turned.
    [[nodiscard]] int openConnections() const;

    // Stops accepting connections and aborts the open ones (also hanging answers). The port
    // stays what it was, so a client still using url() meets a refused connection.
    void stopListening();
    // Listens again on the same port; false when that port has been taken in the meantime.
    bool resumeListening();

signals:
    void requestReceived();

private:
    struct Connection;

    void accept();
    void readFrom(QTcpSocket *socket, Connection *connection);
    bool parseOne(QTcpSocket *socket, Connection *connection, Request &request);
    void answer(QTcpSocket *socket, Connection *connection, const Request &request);
    // Writes the answer; done runs once the whole answer is written (at once unless it trickles).
    void send(QTcpSocket *socket, const Answer &answer, bool closeAfter, std::function<void()> done = {});
    Answer choose(const Request &request);

    QTcpServer m_server;
    quint16 m_port = 0;
    QHash<QString, QList<Answer>> m_scripts;
    QHash<QString, Answer> m_routes;
    Handler m_handler;
    QList<Request> m_requests;
    std::optional<Answer> m_lastAnswer;
    QList<QPointer<QTcpSocket>> m_sockets;
};
