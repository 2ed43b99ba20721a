// verbly-local-service: the test suite's fake service as a program of its own, so that the
// built application can be tried and driven end to end on one machine without an account.
//
//   verbly-local-service [--port N] [--review-code CODE] [--other-review-code CODE]
//                        [--daily-limit N] [--reply JSON]... [--reply-delay MS]
//                        [--reply-status STATUS] [--request-log FILE]
//
// Listens on 127.0.0.1 (the given port, or one the system picks) and prints these lines on
// standard output, then nothing more:
//   url=http://127.0.0.1:<port>
//   review-code=<code that signs in>
//   other-review-code=<code>     (only with --other-review-code)
// The review code signs in as reviewer@verbly.local; --other-review-code adds a second account,
// other@verbly.local, for trying a sign-out followed by another account's sign-in.
// Contacts answer every message: the --reply texts in turn (each the model's raw answer, e.g.
// {"message":"Hola","remember":""}), then a few everyday lines in the contact's language (read
// from the program's system prompt; English for a language without lines) over and over, in
// the reply format with the language's name and the contact's level. The account has a daily
// allowance of replies (20 unless --daily-limit says otherwise), counted again from zero at local
// midnight; --reply-delay holds every reply back that long (so that a "typing" contact can be
// seen); --reply-status answers every reply request with that HTTP status and an error body
// instead (e.g. 503, a service that cannot answer). Each request is noted on standard error, and
// with --request-log appended to FILE as one JSON object a line: {"method","target","path",
// "bearer" (whether a bearer token came; never the token), "body" (the JSON body, or its text),
// "status" (the status of the answer, null for a request that is never answered), "account" (the
// e-mail of the account its bearer token signs in, null without one the service knows)}.
// SIGUSR1 makes the service unreachable (connections are refused, open ones dropped) and
// SIGUSR2 brings it back on the same port. SIGHUP holds the next reply back for good: that
// request is never answered (for quitting the program while a reply is on its way). SIGTERM and
// SIGINT end it cleanly with status 0.
#include "FakeService.h"
#include "LocalReplies.h"
#include "PortRelay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString accountEmail = u"reviewer@verbly.local"_s;
const QString accountName = u"Reviewer"_s;
const QString otherAccountEmail = u"other@verbly.local"_s;
const QString otherAccountName = u"Other"_s;

int signalPipe[2] = {-1, -1};

// The byte written for a signal tells which one came.
void onSignal(int number) {
    const char byte = number == SIGUSR1 ? 'u' : number == SIGUSR2 ? 'r' : number == SIGHUP ? 'h' : 'q';
    // Nothing can be done about a full pipe: a quit is already on its way then.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool watchQuitSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGUSR1, &action, nullptr) == 0 && ::sigaction(SIGUSR2, &action, nullptr) == 0 &&
           ::sigaction(SIGHUP, &action, nullptr) == 0;
}

// A code a person can type: no letters that look like digits.
QString newReviewCode() {
    static const QString alphabet = u"ABCDEFGHJKLMNPQRSTUVWXYZ23456789"_s;
    QString code = u"LOCAL-"_s;
    for (int i = 0; i < 8; ++i)
        code += alphabet.at(int(QRandomGenerator::system()->bounded(quint32(alphabet.size()))));
    return code;
}

qint64 millisecondsToMidnight() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
    return qMax<qint64>(1000, now.msecsTo(midnight));
}

int fail(const QString &message) {
    std::fprintf(stderr, "verbly-local-service: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"verbly-local-service"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(u"A local stand-in for the Verbly service, for trying the program."_s);
    parser.addHelpOption();
    const QCommandLineOption portOption(u"port"_s, u"Port on 127.0.0.1 (default: any free port)."_s, u"N"_s);
    const QCommandLineOption codeOption(u"review-code"_s, u"The review code that signs in (default: random)."_s,
                                        u"CODE"_s);
    const QCommandLineOption otherCodeOption(u"other-review-code"_s,
                                             u"A review code that signs in as a second account."_s, u"CODE"_s);
    const QCommandLineOption limitOption(u"daily-limit"_s, u"Replies allowed per day (default: 20)."_s, u"N"_s);
    const QCommandLineOption replyOption(u"reply"_s, u"A model answer to give, in turn; may be repeated."_s,
                                         u"JSON"_s);
    const QCommandLineOption delayOption(u"reply-delay"_s, u"Milliseconds every reply is held back (default: 0)."_s,
                                         u"MS"_s);
    const QCommandLineOption statusOption(u"reply-status"_s,
                                          u"Answers every reply request with this HTTP status instead."_s,
                                          u"STATUS"_s);
    const QCommandLineOption logOption(u"request-log"_s, u"Appends every request to FILE, one JSON object a line."_s,
                                       u"FILE"_s);
    parser.addOptions(
        {portOption, codeOption, otherCodeOption, limitOption, replyOption, delayOption, statusOption, logOption});
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(u"unexpected argument: "_s + parser.positionalArguments().constFirst());

    bool ok = true;
    const uint port = parser.isSet(portOption) ? parser.value(portOption).toUInt(&ok) : 0;
    if (!ok || port > 65535)
        return fail(u"--port needs a number from 0 to 65535"_s);
    const qint64 dailyLimit = parser.isSet(limitOption) ? parser.value(limitOption).toLongLong(&ok) : 20;
    if (!ok || dailyLimit < 0)
        return fail(u"--daily-limit needs a number of 0 or more"_s);
    const QString reviewCode = parser.isSet(codeOption) ? parser.value(codeOption).trimmed() : newReviewCode();
    if (reviewCode.isEmpty())
        return fail(u"--review-code must not be empty"_s);
    const QString otherReviewCode = parser.value(otherCodeOption).trimmed();
    if (parser.isSet(otherCodeOption) && (otherReviewCode.isEmpty() || otherReviewCode == reviewCode))
        return fail(u"--other-review-code must not be empty nor the review code"_s);
    const qint64 replyDelay = parser.isSet(delayOption) ? parser.value(delayOption).toLongLong(&ok) : 0;
    if (!ok || replyDelay < 0)
        return fail(u"--reply-delay needs a number of 0 or more"_s);
    const int replyStatus = parser.isSet(statusOption) ? parser.value(statusOption).toInt(&ok) : 0;
    if (!ok || (parser.isSet(statusOption) && (replyStatus < 100 || replyStatus > 599)))
        return fail(u"--reply-status needs an HTTP status from 100 to 599"_s);
    std::unique_ptr<QFile> requestLog;
    if (parser.isSet(logOption)) {
        requestLog = std::make_unique<QFile>(parser.value(logOption));
        if (!requestLog->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return fail(u"cannot write the request log "_s + requestLog->fileName() + u": "_s +
                        requestLog->errorString());
    }

    if (!watchQuitSignals())
        return fail(u"cannot watch for SIGTERM and SIGINT"_s);
    FakeService service;
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&service] {
        char byte = 0;
        while (::read(signalPipe[0], &byte, 1) > 0) {
            if (byte == 'u') {
                service.server().stopListening();
                std::fprintf(stderr, "unreachable\n");
            } else if (byte == 'r') {
                const bool back = service.server().resumeListening();
                std::fprintf(stderr, back ? "reachable again\n" : "cannot listen again: the port is taken\n");
            } else if (byte == 'h') {
                service.script("POST", u"/v1/reply"_s, {FakeService::Answer::hang()});
                std::fprintf(stderr, "the next reply is held back\n");
            } else {
                QCoreApplication::quit();
            }
        }
    });

    service.addReviewCode(reviewCode, accountEmail, accountName);
    service.setAccount(Account{accountEmail, accountName, 0, dailyLimit});
    QStringList emails{accountEmail};
    if (!otherReviewCode.isEmpty()) {
        service.addReviewCode(otherReviewCode, otherAccountEmail, otherAccountName);
        service.setAccount(Account{otherAccountEmail, otherAccountName, 0, dailyLimit});
        emails.append(otherAccountEmail);
    }

    // Scripted answers first, then lines in the contact's language.
    service.queueReplyTexts(parser.values(replyOption));
    LocalReplies replies;
    service.setReplyWriter(
        [&replies](const FakeService::Request &request) { return replies.next(FakeService::replyTurns(request)); });
    // One delay is always queued for the next reply.
    auto holdBackNextReply = [&service, replyDelay] {
        if (replyDelay > 0)
            service.delayNext("POST", u"/v1/reply"_s, std::chrono::milliseconds(replyDelay));
    };
    holdBackNextReply();
    // A status for every reply: the route's answer (a reply held back by SIGHUP still comes first).
    if (replyStatus != 0)
        service.server().setRoute(
            "POST", u"/v1/reply"_s,
            FakeService::Answer::json(replyStatus, R"({"error":"The service cannot answer right now"})"));

    QObject::connect(&service.server(), &TestHttpServer::requestReceived, &app,
                     [&service, &holdBackNextReply, &requestLog] {
        const QList<FakeService::Request> requests = service.requests();
        if (!requests.isEmpty()) {
            const FakeService::Request &request = requests.constLast();
            std::fprintf(stderr, "%s %s\n", request.method.constData(), request.target.constData());
            if (request.method == "POST" && request.path == u"/v1/reply"_s)
                holdBackNextReply();
            if (requestLog) {
                // The status is the service's answer as decided on arrival (an upload answered
                // 200 is stored, even when its client never reads the answer); none when the
                // request is never answered (held back for good, or the connection dropped).
                const std::optional<FakeService::Answer> &answer = service.server().lastAnswer();
                const QJsonValue status = answer && !answer->hangs && !answer->drops ? QJsonValue(answer->status)
                                                                                      : QJsonValue(QJsonValue::Null);
                const QByteArray authorization = request.header("Authorization");
                const std::optional<QString> email =
                    authorization.startsWith("Bearer ")
                        ? service.emailOfToken(QString::fromUtf8(authorization.mid(7)))
                        : std::nullopt;
                QJsonObject line{{u"method"_s, QString::fromLatin1(request.method)},
                                 {u"target"_s, QString::fromUtf8(request.target)},
                                 {u"path"_s, request.path},
                                 {u"bearer"_s, request.header("Authorization").startsWith("Bearer ")},
                                 {u"status"_s, status},
                                 {u"account"_s, email ? QJsonValue(*email) : QJsonValue(QJsonValue::Null)}};
                QJsonParseError error{};
                const QJsonDocument body = QJsonDocument::fromJson(request.body, &error);
                if (error.error == QJsonParseError::NoError && !request.body.isEmpty())
                    line.insert(u"body"_s, body.isObject() ? QJsonValue(body.object()) : QJsonValue(body.array()));
                else
                    line.insert(u"body"_s, QString::fromUtf8(request.body));
                requestLog->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
            }
            // The log is only for reading on the terminal; the service keeps no more than that.
            service.server().clearRequests();
        }
    });

    // Today's count starts again at midnight, as the real service's does.
    QTimer midnight;
    midnight.setSingleShot(true);
    QObject::connect(&midnight, &QTimer::timeout, &app, [&service, &midnight, &emails] {
        for (const QString &email : std::as_const(emails)) {
            if (!service.hasAccount(email))
                continue;
            Account account = service.account(email);
            account.repliesToday = 0;
            service.setAccount(account);
        }
        midnight.start(std::chrono::milliseconds(millisecondsToMidnight()));
    });
    midnight.start(std::chrono::milliseconds(millisecondsToMidnight()));

    // The fake listens on a port of its own choosing; a fixed port is passed on to it.
    std::unique_ptr<PortRelay> relay;
    QUrl url = service.url();
    if (port != 0) {
        relay = std::make_unique<PortRelay>(service.server().port());
        if (!relay->listen(quint16(port)))
            return fail(u"cannot listen on 127.0.0.1:"_s + QString::number(port) + u": "_s + relay->errorString());
        url.setPort(int(port));
    }

    std::printf("url=%s\nreview-code=%s\n", url.toString().toUtf8().constData(), reviewCode.toUtf8().constData());
    if (!otherReviewCode.isEmpty())
        std::printf("other-review-code=%s\n", otherReviewCode.toUtf8().constData());
    std::fflush(stdout);

    const int status = app.exec();
    relay.reset();
    return status;
}
