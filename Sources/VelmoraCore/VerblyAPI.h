// The client of the program's own HTTP/JSON service and the records it exchanges with it.
#pragma once

#include "Account.h"
#include "ModelJson.h"
#include "Models.h"
#include "Timings.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <rapidjson/document.h>

#include <exception>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// A transport failure or a non-success answer of a service call.
class ProviderError : public std::exception {
public:
    ProviderError(std::optional<int> status, QString body);
    // An answer refused for its size, larger than limit bytes as sent or once decoded; status is
    // the answer's, 0 when none had come.
    static ProviderError answerTooLarge(int status, qint64 limit);

    // HTTP status of a non-success answer; 0 when the answer was not an HTTP answer;
    // absent for a transport failure and for a path that cannot be resolved.
    std::optional<int> status;
    // The answer's body as text, or the transport failure's description, or "Bad path …".
    QString body;
    // For an answer refused for its size: the largest it could have been.
    std::optional<qint64> answerLimit;
    // A transport failure before the request had gone out whole (no connection, or cut off before
    // its last byte): the service cannot have acted on it.
    bool neverArrived = false;

    // "Verbly server error <status|network>: <first 200 characters of the body>"; for an answer
    // refused for its size "Verbly server answer larger than <limit> (status <status>)".
    [[nodiscard]] QString description() const;
    // True for a transport failure, 408, 409, 425, 429 and every status from 500 up.
    [[nodiscard]] bool isRetryable() const;

    [[nodiscard]] const char *what() const noexcept override;

private:
    QByteArray m_what;
};

// JSON that cannot be read as the expected record (an answer of the service that arrived
// with a success status), or a value that cannot be written as JSON. Distinct from
// ProviderError: the service answered, but not with what was expected.
class JsonError : public std::exception {
public:
    explicit JsonError(QString reason);
    [[nodiscard]] QString description() const { return m_reason; }
    [[nodiscard]] const char *what() const noexcept override;

private:
    QString m_reason;
    QByteArray m_what;
};

// The answer of a state download.
struct RemoteState {
    std::optional<StoredState> state;
    qint64 updatedAt = 0;
    bool unchanged = false;
};

// One turn of a conversation sent for a reply.
struct PromptMessage {
    PromptMessage() = default;
    PromptMessage(QString role, QString content) : role(std::move(role)), content(std::move(content)) {}
    QString role;
    QString content;

    static PromptMessage fromJson(const rapidjson::Value &value);
    void writeJson(JsonWriter &writer) const;

    friend bool operator==(const PromptMessage &, const PromptMessage &) = default;
};

// What the reply endpoint answers: the model's raw text and the account after counting it.
struct ReplyAnswer {
    QString content;
    std::optional<Account> account;
};

// How large the answer of a service call may grow, and which time bound the call has. A larger
// answer is refused as soon as it shows, as the bad answer it is. A state transfer's time grows
// with its size up to the state transfer's ceiling; every other call is bound by the request
// ceiling (Timings).
struct CallLimits {
    static constexpr qint64 replyAnswer = 1024 * 1024;       // a reply is a few KB
    static constexpr qint64 sessionAnswer = 64 * 1024;       // a token and an account
    static constexpr qint64 shortAnswer = 64 * 1024;         // a deletion's or a save's answer
    static constexpr qint64 stateAnswer = 64 * 1024 * 1024;  // the largest state the service holds

    qint64 maxAnswerBytes = shortAnswer;
    bool stateTransfer = false;
};

class Stopper;

// The client keeps no state between calls, retries nothing and stores nothing. Requests carry
// the bearer token only to the base URL's own origin: redirects elsewhere are refused.
// The client must outlive the calls made on it, or be stopped before it goes (its destructor
// stops it).
class VerblyAPI final {
public:
    explicit VerblyAPI(QUrl baseURL, Timings timings = {});
    ~VerblyAPI();
    VerblyAPI(const VerblyAPI &) = delete;
    VerblyAPI &operator=(const VerblyAPI &) = delete;

    [[nodiscard]] const QUrl &baseURL() const { return m_baseURL; }

    // For the program's way out: the requests under way end at once as cancelled (their callers
    // go on before this returns and meet a ProviderError without status), and every later call
    // fails the same way without sending anything.
    void stop();
    [[nodiscard]] bool isStopped() const { return m_stopped; }

    QCoro::Task<VerblySession> signInWithGoogleIDToken(QString googleIDToken);
    QCoro::Task<VerblySession> signInWithReviewCode(QString reviewCode);
    QCoro::Task<VerblySession> account(QString token);
    QCoro::Task<void> deleteAccount(QString token);
    QCoro::Task<ReplyAnswer> reply(QString token, QList<PromptMessage> messages, int maxTokens,
                                   double temperature);
    // A download that `cancel` stops on its way fails at once as cancelled (without status).
    QCoro::Task<RemoteState> state(QString token, qint64 since, QPointer<Stopper> cancel = {});
    // stateBytes are sent exactly as given, never parsed or re-encoded. Returns the new stamp.
    QCoro::Task<qint64> saveState(QString token, QByteArray stateBytes, qint64 baseUpdatedAt);

    // The single request core: path is a relative reference (with its query) resolved against
    // the base URL. rawBody takes precedence over body. Returns the body of a 2xx answer;
    // throws ProviderError for everything else, also for an answer past limits (with the
    // answer's status), for a request past its time and for one that `cancel` stopped (both
    // without status).
    QCoro::Task<QByteArray> call(QString method, QString path, std::optional<QString> token = {},
                                 std::optional<QMap<QString, QString>> body = {},
                                 std::optional<QByteArray> rawBody = {}, CallLimits limits = {},
                                 QPointer<Stopper> cancel = {});

    // The byte-exact body of a state upload: {"state":<stateBytes>,"baseUpdatedAt":<n>}.
    static QByteArray stateUploadBody(const QByteArray &stateBytes, qint64 baseUpdatedAt);
    // Readers of the service's answers; each throws JsonError.
    static VerblySession decodeSession(const QByteArray &bytes);
    static ReplyAnswer decodeReply(const QByteArray &bytes);
    static RemoteState decodeState(const QByteArray &bytes);
    static qint64 decodeSaveAnswer(const QByteArray &bytes);

private:
    QUrl m_baseURL;
    Timings m_timings;
    std::unique_ptr<QNetworkAccessManager> m_network;
    bool m_stopped = false;
};
