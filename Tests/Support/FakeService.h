// A stateful stand-in for the program's service, on 127.0.0.1 in the test process.
//
// It keeps accounts (with their daily reply count), sessions (bearer tokens), the synchronised
// state of each account with its stamp, and answers the seven calls of the service:
//   POST   /v1/session          {"idToken"|"reviewCode"} -> {"sessionToken","account"}; unknown: 401
//   GET    /v1/account          -> {"sessionToken" (the same token),"account"}
//   DELETE /v1/account          -> 204; the account, its state and its sessions are gone
//   POST   /v1/reply            -> {"content": next scripted model text,"account"}; counts the
//                                  reply; 402 once the daily limit is used up; 400 on a bad body
//   GET    /v1/state?since=N    -> {"state","updatedAt"}, {"unchanged":true,"updatedAt"} when N is
//                                  the current stamp, {"updatedAt":0} while there is no state
//   PUT    /v1/state            {"state","baseUpdatedAt"} -> {"updatedAt": new stamp};
//                                  409 when baseUpdatedAt is not the current stamp
// A missing or unknown bearer token gives 401. Every request is logged by the underlying
// TestHttpServer (method, path, query, headers, body, arrival time).
//
// Per route, scripted answers override the service once each (status, body, headers, delay,
// hang, drop), through script() or server().script(); delayNext() keeps the service's own answer
// but sends it later.
//
//   FakeService fake;
//   fake.addReviewCode("R-1", "ana@example.com", "Ana");
//   QString token = fake.signIn("ana@example.com");        // a session without a request
//   VerblyAPI api(fake.url());                              // two VerblyAPIs on one fake = two computers
//   fake.queueReplyTexts({R"({"message":"Hola"})"});
//   fake.script("POST", "/v1/reply", {FakeService::Answer(429)});
//   auto outcome = awaitTask(api.reply(token, turns, 80, 0.6));
//   QCOMPARE(fake.requests("POST", "/v1/reply").size(), 1);
//   fake.server().stopListening();                          // later requests are refused
#pragma once

#include "Account.h"
#include "TestHttpServer.h"
#include "VerblyAPI.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

class FakeService : public QObject {
    Q_OBJECT
public:
    using Answer = TestHttpServer::Answer;
    using Request = TestHttpServer::Request;

    // The text of a reply when no scripted text is queued.
    static inline const QString defaultReplyText = QStringLiteral(R"({"message":"Hola, ¿qué tal?"})");

    explicit FakeService(QObject *parent = nullptr);

    // The server underneath: scripts, routes, the request log, stopListening()/resumeListening().
    [[nodiscard]] TestHttpServer &server() { return m_server; }
    // "http://127.0.0.1:<port>" followed by path.
    [[nodiscard]] QUrl url(const QString &path = {}) const { return m_server.url(path); }

    // ---- accounts and sessions
    // A review code or a Google ID token that signs in as the e-mail (the account is created at
    // the first sign-in with the given name, 0 replies today and a daily limit of 20).
    void addReviewCode(const QString &code, const QString &email, const QString &name = {});
    void addGoogleIDToken(const QString &idToken, const QString &email, const QString &name = {});
    // A new session of the account, created when missing, as a sign-in would give; no request.
    QString signIn(const QString &email, const QString &name = {});
    // Every token of the account is refused with 401 from now on.
    void expireSessions(const QString &email);
    [[nodiscard]] bool isValidToken(const QString &token) const { return m_sessions.contains(token); }
    // The e-mail of the account a token signs in; none for a token the service does not know.
    [[nodiscard]] std::optional<QString> emailOfToken(const QString &token) const {
        const auto session = m_sessions.constFind(token);
        return session == m_sessions.constEnd() ? std::nullopt : std::optional<QString>(*session);
    }

    // The e-mail of the account a token was given to, also after it expired or its account went.
    [[nodiscard]] std::optional<QString> emailOfIssuedToken(const QString &token) const {
        const auto issued = m_issued.constFind(token);
        return issued == m_issued.constEnd() ? std::nullopt : std::optional<QString>(*issued);
    }

    [[nodiscard]] bool hasAccount(const QString &email) const { return m_accounts.contains(email); }
    // The account as the service holds it; a default one with the e-mail when there is none.
    [[nodiscard]] Account account(const QString &email) const;
    // Creates or replaces the account (name, replies today, daily limit).
    void setAccount(const Account &account);

    // ---- replies
    // Model texts used one per counted reply, in order; defaultReplyText afterwards.
    void queueReplyTexts(const QStringList &texts) { m_replyTexts.append(texts); }
    // Writes the model text of a counted reply when none is queued, from the request; nothing
    // from it (or no writer) gives defaultReplyText.
    using ReplyWriter = std::function<std::optional<QString>(const Request &request)>;
    void setReplyWriter(ReplyWriter writer) { m_replyWriter = std::move(writer); }
    [[nodiscard]] qsizetype queuedReplyTexts() const { return m_replyTexts.size(); }
    // The turns and the token limit a logged reply request carried (empty / 0 when unreadable).
    [[nodiscard]] static QList<PromptMessage> replyTurns(const Request &request);
    [[nodiscard]] static int replyMaxTokens(const Request &request);

    // ---- state
    // The state bytes the account holds (exactly as uploaded), none before the first upload.
    [[nodiscard]] std::optional<QByteArray> stateBytes(const QString &email) const;
    [[nodiscard]] qint64 stateStamp(const QString &email) const;
    // Stores a state for the account as another computer's upload would; returns the new stamp.
    qint64 putState(const QString &email, const QByteArray &stateJson);

    // ---- what it holds, as it was at a moment
    // Accounts, sessions and the states with their stamps.
    struct Holdings {
        QHash<QString, Account> accounts;                     // e-mail -> account
        QHash<QString, QString> sessions;                     // token -> e-mail
        QHash<QString, QPair<QByteArray, qint64>> states;     // e-mail -> (state bytes, stamp)
        qint64 lastStamp = 0;
    };
    // From now on a copy of what it holds is kept after every change, numbered from 1 (0: as it
    // was when this was called).
    void keepHistory();
    // The number of the newest copy. Thread-safe: another thread may ask while requests are handled.
    [[nodiscard]] quint64 version() const { return m_version.load(); }
    // The copy of that number (keepHistory() first). Thread-safe.
    [[nodiscard]] Holdings holdingsAt(quint64 version) const;
    // What it holds now.
    [[nodiscard]] Holdings holdings() const;
    // Holds exactly that from now on (the review codes and the scripts stay).
    void restore(const Holdings &holdings);

    // ---- scripting and the log
    void script(const QByteArray &method, const QString &path, const QList<Answer> &answers) {
        m_server.script(method, path, answers);
    }
    // The next request to method + path gets the service's own answer, sent after the wait.
    void delayNext(const QByteArray &method, const QString &path, std::chrono::milliseconds wait);
    // The service handles the next request to method + path (an upload is stored), but its answer is
    // lost: the connection closes halfway through it, as on a line that drops after the request went
    // through.
    void loseNextAnswer(const QByteArray &method, const QString &path) {
        ++m_lostAnswers[QString::fromLatin1(method.toUpper()) + u' ' + path];
    }
    // From now on the service's own answers to method + path trickle in: bytes at a time, one
    // piece every interval (a slow line).
    void trickleAnswers(const QByteArray &method, const QString &path, qsizetype bytes,
                        std::chrono::milliseconds interval) {
        m_trickles.insert(QString::fromLatin1(method.toUpper()) + u' ' + path, {bytes, interval});
    }

    [[nodiscard]] QList<Request> requests() const { return m_server.requests(); }
    [[nodiscard]] QList<Request> requests(const QByteArray &method, const QString &path) const {
        return m_server.requests(method, path);
    }
    bool waitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return m_server.waitForRequests(count, timeout);
    }

private:
    struct Stored {
        QByteArray bytes;
        qint64 stamp = 0;
    };

    std::optional<Answer> handle(const Request &request);
    Answer createSession(const Request &request);
    Answer accountAnswer(const QString &token);
    Answer deleteAccount(const QString &email);
    Answer replyAnswer(const Request &request, const QString &email);
    Answer stateAnswer(const Request &request, const QString &email);
    Answer saveState(const Request &request, const QString &email);
    QString newSession(const QString &email);
    qint64 nextStamp();
    // After every change of what it holds: the copy for the history, when one is kept.
    void changed();

    TestHttpServer m_server;
    QHash<QString, QPair<QString, QString>> m_reviewCodes; // code -> (e-mail, name)
    QHash<QString, QPair<QString, QString>> m_idTokens;    // ID token -> (e-mail, name)
    QHash<QString, Account> m_accounts;                    // e-mail -> account
    QHash<QString, QString> m_sessions;                    // token -> e-mail
    QHash<QString, QString> m_issued;                      // every token given -> e-mail
    QHash<QString, Stored> m_states;                       // e-mail -> state
    QHash<QString, QList<std::chrono::milliseconds>> m_delays;
    QHash<QString, int> m_lostAnswers;
    QHash<QString, QPair<qsizetype, std::chrono::milliseconds>> m_trickles;
    QStringList m_replyTexts;
    ReplyWriter m_replyWriter;
    qint64 m_lastStamp = 0;
    mutable std::mutex m_historyMutex;
    bool m_keepHistory = false;
    QList<Holdings> m_history; // [0]: as it was when keepHistory() was called
    std::atomic<quint64> m_version = 0;

public:
    // ---- uploads turned away
    // From now on, until called again with empty bytes, an upload of the state that holds these
    // bytes is answered 503 and not stored (the service down for that moment): a test can look
    // at what the account lacks for as long as it needs, however late the upload comes.
    void refuseUploadsHolding(const QByteArray &bytes) { m_refusedUploads = bytes; }

private:
    QByteArray m_refusedUploads;
};

// ---- running a coroutine to its end inside a test ------------------------------------------

// The value or the error a task ended with (std::monostate for a task without a value).
template <typename T> struct TaskOutcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;

    [[nodiscard]] bool succeeded() const { return finished && !error; }
    // A copy of the error when it has type E, else none.
    template <typename E> [[nodiscard]] std::optional<E> errorAs() const {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

namespace FakeServiceDetail {
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value.emplace();
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}
} // namespace FakeServiceDetail

// Starts the task at once; its outcome fills in when it ends (watch outcome->finished).
template <typename T> std::shared_ptr<TaskOutcome<T>> startTask(QCoro::Task<T> task) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    FakeServiceDetail::capture<T>(std::move(task), outcome);
    return outcome;
}

// Spins the event loop until the task ends (or the time-out passes: finished stays false).
template <typename T>
TaskOutcome<T> awaitTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto outcome = startTask(std::move(task));
    (void)QTest::qWaitFor([&] { return outcome->finished; }, int(timeout.count()));
    return *outcome;
}
