#include "TestHttpServer.h"

#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace {

constexpr qsizetype maxHeadSize = 64 * 1024;

QString routeKey(const QByteArray &method, const QString &path) {
    return QString::fromLatin1(method.toUpper()) + QLatin1Char(' ') + path;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Content";
    case 425:
        return "Too Early";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

bool headerIs(const TestHttpServer::Header &header, const QByteArray &name) {
    return header.first.compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

// ---- Request ---------------------------------------------------------------------------------

QByteArray TestHttpServer::Request::header(const QByteArray &name) const {
    for (const Header &h : headers) {
        if (headerIs(h, name))
            return h.second;
    }
    return {};
}

bool TestHttpServer::Request::hasHeader(const QByteArray &name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const Header &h) { return headerIs(h, name); });
}

QByteArray TestHttpServer::Request::rawQuery() const {
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

// ---- Answer ----------------------------------------------------------------------------------

TestHttpServer::Answer TestHttpServer::Answer::json(int status, const QByteArray &body) {
    return Answer(status, body, {Header("Content-Type", "application/json")});
}

TestHttpServer::Answer TestHttpServer::Answer::hang() {
    Answer a;
    a.hangs = true;
    return a;
}

TestHttpServer::Answer TestHttpServer::Answer::drop() {
    Answer a;
    a.drops = true;
    return a;
}

TestHttpServer::Answer TestHttpServer::Answer::endless(int status, const QByteArray &piece,
                                                       std::chrono::milliseconds interval) {
    Answer a(status);
    a.endlessPiece = piece.isEmpty() ? QByteArray(" ") : piece;
    a.trickleInterval = interval;
    return a;
}

TestHttpServer::Answer TestHttpServer::Answer::after(std::chrono::milliseconds wait) const {
    Answer a = *this;
    a.delay = wait;
    return a;
}

TestHttpServer::Answer TestHttpServer::Answer::trickled(qsizetype bytes,
                                                        std::chrono::milliseconds interval) const {
    Answer a = *this;
    a.trickleBytes = std::max<qsizetype>(bytes, 1);
    a.trickleInterval = interval;
    return a;
}

TestHttpServer::Answer TestHttpServer::Answer::withHeader(const QByteArray &name,
                                                          const QByteArray &value) const {
    Answer a = *this;
    a.headers.append(Header(name, value));
    return a;
}

// ---- Server ----------------------------------------------------------------------------------

// The read state of one connection; a child of its socket, so both go away together.
struct TestHttpServer::Connection : QObject {
    using QObject::QObject;
    QByteArray buffer;
    bool busy = false; // a request of this connection waits for its answer
};

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &TestHttpServer::accept);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("TestHttpServer: cannot listen on 127.0.0.1: %s", qPrintable(m_server.errorString()));
    m_port = m_server.serverPort();
}

TestHttpServer::~TestHttpServer() {
    m_server.disconnect(this);
    m_server.close();
    for (const QPointer<QTcpSocket> &socket : std::as_const(m_sockets)) {
        if (socket) {
            socket->disconnect();
            socket->abort();
            delete socket.data();
        }
    }
}

QUrl TestHttpServer::url(const QString &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_port) + path);
}

bool TestHttpServer::isListening() const {
    return m_server.isListening();
}

void TestHttpServer::script(const QByteArray &method, const QString &path, const QList<Answer> &answers) {
    m_scripts[routeKey(method, path)].append(answers);
}

void TestHttpServer::setRoute(const QByteArray &method, const QString &path, const Answer &answer) {
    m_routes.insert(routeKey(method, path), answer);
}

void TestHttpServer::setHandler(Handler handler) {
    m_handler = std::move(handler);
}

void TestHttpServer::clearAnswers() {
    m_scripts.clear();
    m_routes.clear();
    m_handler = nullptr;
}

QList<TestHttpServer::Request> TestHttpServer::requests(const QByteArray &method, const QString &path) const {
    QList<Request> matching;
    for (const Request &r : m_requests) {
        if (r.method == method.toUpper() && r.path == path)
            matching.append(r);
    }
    return matching;
}

bool TestHttpServer::waitForRequests(int count, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, int(timeout.count()));
}

int TestHttpServer::openConnections() const {
    int open = 0;
    for (const QPointer<QTcpSocket> &socket : m_sockets) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

void TestHttpServer::stopListening() {
    m_server.close();
    const QList<QPointer<QTcpSocket>> sockets = std::exchange(m_sockets, {});
    for (const QPointer<QTcpSocket> &socket : sockets) {
        if (socket) {
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
    }
}

bool TestHttpServer::resumeListening() {
    if (m_server.isListening())
        return true;
    return m_server.listen(QHostAddress::LocalHost, m_port);
}

void TestHttpServer::accept() {
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto *connection = new Connection(socket);
        m_sockets.removeAll(nullptr);
        m_sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket, connection] { readFrom(socket, connection); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            readFrom(socket, connection);
    }
}

void TestHttpServer::readFrom(QTcpSocket *socket, Connection *connection) {
    const QPointer<QTcpSocket> alive = socket;
    connection->buffer += socket->readAll();
    while (alive && socket->state() == QAbstractSocket::ConnectedState && !connection->busy) {
        Request request;
        if (!parseOne(socket, connection, request))
            return;
        answer(socket, connection, request);
    }
}

// Takes one complete request off the front of the buffer. False while it is incomplete, and
// also for a malformed request, which is answered with 400 and closes the connection.
bool TestHttpServer::parseOne(QTcpSocket *socket, Connection *connection, Request &request) {
    QByteArray &buffer = connection->buffer;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    auto reject = [&] {
        buffer.clear();
        connection->busy = true;
        send(socket, Answer(400), true);
        return false;
    };
    if (headEnd < 0)
        return buffer.size() > maxHeadSize ? reject() : false;

    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    request.requestLine = lines.value(0).trimmed();
    const QList<QByteArray> parts = request.requestLine.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1."))
        return reject();
    request.method = parts[0];
    request.target = parts[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return reject();
        request.headers.append(Header(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }

    qsizetype consumed = headEnd + 4;
    if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
        QByteArray body;
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf("\r\n", consumed);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const qsizetype size =
                buffer.mid(consumed, lineEnd - consumed).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0)
                return reject();
            if (size == 0) {
                // The last chunk, then optional trailer lines and an empty line.
                const qsizetype end = buffer.indexOf("\r\n\r\n", lineEnd);
                if (end < 0)
                    return false;
                consumed = end + 4;
                break;
            }
            if (buffer.size() < lineEnd + 2 + size + 2)
                return false;
            body += buffer.mid(lineEnd + 2, size);
            consumed = lineEnd + 2 + size + 2;
        }
        request.body = body;
    } else if (request.hasHeader("Content-Length")) {
        bool ok = false;
        const qsizetype length = request.header("Content-Length").toLongLong(&ok);
        if (!ok || length < 0)
            return reject();
        if (buffer.size() < consumed + length)
            return false;
        request.body = buffer.mid(consumed, length);
        consumed += length;
    }
    buffer.remove(0, consumed);

    const qsizetype mark = request.target.indexOf('?');
    request.path = QUrl::fromPercentEncoding(mark < 0 ? request.target : request.target.left(mark));
    request.query = QUrlQuery(QString::fromLatin1(request.rawQuery()));
    request.arrivedAt = Clock::now();
    return true;
}

TestHttpServer::Answer TestHttpServer::choose(const Request &request) {
    const QString key = routeKey(request.method, request.path);
    auto script = m_scripts.find(key);
    if (script != m_scripts.end() && !script->isEmpty())
        return script->takeFirst();
    auto route = m_routes.constFind(key);
    if (route != m_routes.constEnd())
        return *route;
    if (m_handler) {
        if (std::optional<Answer> answer = m_handler(request))
            return *answer;
    }
    return Answer(404);
}

void TestHttpServer::answer(QTcpSocket *socket, Connection *connection, const Request &request) {
    connection->busy = true;
    m_requests.append(request);
    const Answer chosen = choose(request);
    m_lastAnswer = chosen;
    const QPointer<QTcpSocket> alive = socket;
    emit requestReceived();
    if (chosen.hangs || !alive)
        return;

    const bool closeAfter = request.header("Connection").toLower() == "close" ||
                            request.requestLine.endsWith("HTTP/1.0") ||
                            std::any_of(chosen.headers.begin(), chosen.headers.end(), [](const Header &h) {
                                return headerIs(h, "Connection") && h.second.toLower() == "close";
                            });
    // Runs with the socket as context, so it never runs after the socket is gone.
    auto deliver = [this, socket, connection, chosen, closeAfter] {
        send(socket, chosen, closeAfter, [this, socket, connection, chosen, closeAfter] {
            if (closeAfter || chosen.drops || chosen.cutShort)
                return;
            connection->busy = false;
            if (!connection->buffer.isEmpty())
                QTimer::singleShot(0, socket, [this, socket, connection] { readFrom(socket, connection); });
        });
    };
    if (chosen.delay.count() > 0)
        QTimer::singleShot(chosen.delay, Qt::PreciseTimer, socket, deliver);
    else
        deliver();
}

void TestHttpServer::send(QTcpSocket *socket, const Answer &answer, bool closeAfter,
                          std::function<void()> done) {
    if (answer.drops) {
        socket->abort();
        return;
    }
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    bool hasConnection = false;
    for (const Header &h : answer.headers) {
        if (headerIs(h, "Content-Length"))
            continue;
        hasConnection = hasConnection || headerIs(h, "Connection");
        out += h.first + ": " + h.second + "\r\n";
    }
    const bool endless = !answer.endlessPiece.isEmpty();
    out += endless ? QByteArray("Transfer-Encoding: chunked\r\n")
                   : "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    if (closeAfter && !hasConnection)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (answer.cutShort) {
        socket->write(out + answer.body.left(answer.body.size() / 2));
        socket->disconnectFromHost(); // once what was written has gone out
        return;
    }
    auto finish = [socket, closeAfter, done = std::move(done)] {
        if (closeAfter)
            socket->disconnectFromHost();
        if (done)
            done();
    };
    if (endless) {
        socket->write(out);
        const QByteArray chunk =
            QByteArray::number(answer.endlessPiece.size(), 16) + "\r\n" + answer.endlessPiece + "\r\n";
        auto *ticks = new QTimer(socket);
        connect(ticks, &QTimer::timeout, socket, [socket, chunk] { socket->write(chunk); });
        ticks->start(answer.trickleInterval);
        return;
    }
    if (answer.trickleBytes <= 0 || answer.body.isEmpty()) {
        socket->write(out + answer.body);
        finish();
        return;
    }
    socket->write(out);
    // The pieces of the body, one per tick; the timer is the socket's, so it ends with it.
    auto *ticks = new QTimer(socket);
    auto written = std::make_shared<qsizetype>(0);
    connect(ticks, &QTimer::timeout, socket, [socket, ticks, written, answer, finish] {
        socket->write(answer.body.mid(*written, answer.trickleBytes));
        *written += answer.trickleBytes;
        if (*written < answer.body.size())
            return;
        ticks->stop();
        ticks->deleteLater();
        finish();
    });
    ticks->start(answer.trickleInterval);
}
