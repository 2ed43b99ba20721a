#include "VerblyAPI.h"

#include "BoundedTransfer.h"
#include "ModelJson.h"
#include "Stopper.h"
#include "TransportError.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTextBoundaryFinder>

#include <qcoro/qcoronetworkreply.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

constexpr int descriptionBodyLimit = 200; // user-perceived characters

// Set on the replies that a stop aborts.
constexpr char stoppedMark[] = "verblyStopped";
// Set on a reply once its request has gone out whole.
constexpr char sentMark[] = "verblySent";

QString firstGraphemes(const QString &text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    while (taken < count) {
        if (finder.toNextBoundary() < 0)
            return text;
        ++taken;
    }
    return text.left(int(finder.position()));
}

QString requiredString(const rapidjson::Value &object, std::string_view name) {
    const rapidjson::Value *value = jsonMember(object, name);
    if (!value || !value->IsString())
        throw JsonError(u"The member \"%1\" is missing or is not a text."_s.arg(QLatin1StringView(name)));
    return jsonString(*value);
}

rapidjson::Document parseObject(const QByteArray &bytes) {
    rapidjson::Document document;
    QString reason;
    if (!parseJson(bytes, document, &reason))
        throw JsonError(u"The answer is not valid JSON: "_s + reason);
    if (!document.IsObject())
        throw JsonError(u"The answer is not a JSON object."_s);
    return document;
}

Account accountOf(const rapidjson::Value &value) {
    std::optional<Account> account = Account::fromJson(value);
    if (!account)
        throw JsonError(u"The account is not an object with an \"email\" text."_s);
    return *std::move(account);
}

} // namespace

// MARK: - Errors

ProviderError::ProviderError(std::optional<int> status, QString body)
    : status(status), body(std::move(body)), m_what(description().toUtf8()) {}

ProviderError ProviderError::answerTooLarge(int status, qint64 limit) {
    ProviderError error(status, u"The answer is larger than "_s + describedSize(limit) + u"."_s);
    error.answerLimit = limit;
    error.m_what = error.description().toUtf8();
    return error;
}

QString ProviderError::description() const {
    // Not a failure the service reported: the status alone would read as one ("server error 200").
    if (answerLimit)
        return u"Verbly server answer larger than "_s + describedSize(*answerLimit) + u" (status "_s +
               QString::number(status.value_or(0)) + u")"_s;
    const QString code = status ? QString::number(*status) : u"network"_s;
    return u"Verbly server error "_s + code + u": "_s + firstGraphemes(body, descriptionBodyLimit);
}

bool ProviderError::isRetryable() const {
    if (!status)
        return true;
    const int s = *status;
    return s == 408 || s == 409 || s == 425 || s == 429 || s >= 500;
}

const char *ProviderError::what() const noexcept {
    return m_what.constData();
}

JsonError::JsonError(QString reason) : m_reason(std::move(reason)), m_what(m_reason.toUtf8()) {}

const char *JsonError::what() const noexcept {
    return m_what.constData();
}

// MARK: - Records

PromptMessage PromptMessage::fromJson(const rapidjson::Value &value) {
    if (!value.IsObject())
        throw JsonError(u"The message is not a JSON object."_s);
    return PromptMessage(requiredString(value, "role"), requiredString(value, "content"));
}

void PromptMessage::writeJson(JsonWriter &writer) const {
    writer.StartObject();
    writer.Key("role");
    writer.String(role);
    writer.Key("content");
    writer.String(content);
    writer.EndObject();
}

// MARK: - Answers

VerblySession VerblyAPI::decodeSession(const QByteArray &bytes) {
    const rapidjson::Document document = parseObject(bytes);
    VerblySession session;
    session.token = requiredString(document, "sessionToken");
    const rapidjson::Value *account = jsonMember(document, "account");
    if (!account)
        throw JsonError(u"The member \"account\" is missing."_s);
    session.account = accountOf(*account);
    return session;
}

ReplyAnswer VerblyAPI::decodeReply(const QByteArray &bytes) {
    const rapidjson::Document document = parseObject(bytes);
    ReplyAnswer answer;
    answer.content = requiredString(document, "content");
    if (const rapidjson::Value *account = jsonMember(document, "account"))
        answer.account = accountOf(*account);
    return answer;
}

RemoteState VerblyAPI::decodeState(const QByteArray &bytes) {
    const rapidjson::Document document = parseObject(bytes);
    RemoteState remote;
    if (const rapidjson::Value *state = jsonMember(document, "state")) {
        JsonResult<StoredState> decoded = readStoredState(*state);
        if (!decoded)
            throw JsonError(u"The state cannot be read: "_s + decoded.error());
        remote.state = std::move(decoded).value();
    }
    // A missing or null stamp is 0 (an account that holds nothing yet, or "unchanged" said without
    // one). An answer that looks empty for an account that does hold a state cannot harm it: the
    // upload that follows is based on 0, and the service refuses it as a conflict.
    if (const rapidjson::Value *stamp = jsonMember(document, "updatedAt")) {
        const auto n = jsonInt64(*stamp);
        if (!n)
            throw JsonError(u"The member \"updatedAt\" is not an integer."_s);
        remote.updatedAt = *n;
    }
    if (const rapidjson::Value *unchanged = jsonMember(document, "unchanged")) {
        if (!unchanged->IsBool())
            throw JsonError(u"The member \"unchanged\" is not a boolean."_s);
        remote.unchanged = unchanged->GetBool();
    }
    return remote;
}

qint64 VerblyAPI::decodeSaveAnswer(const QByteArray &bytes) {
    const rapidjson::Document document = parseObject(bytes);
    const rapidjson::Value *stamp = jsonMember(document, "updatedAt");
    const auto n = stamp ? jsonInt64(*stamp) : std::nullopt;
    if (!n)
        throw JsonError(u"The member \"updatedAt\" is missing or is not an integer."_s);
    return *n;
}

QByteArray VerblyAPI::stateUploadBody(const QByteArray &stateBytes, qint64 baseUpdatedAt) {
    QByteArray body;
    const QByteArray stamp = QByteArray::number(baseUpdatedAt);
    body.reserve(stateBytes.size() + stamp.size() + 27);
    body.append("{\"state\":");
    body.append(stateBytes);
    body.append(",\"baseUpdatedAt\":");
    body.append(stamp);
    body.append('}');
    return body;
}

// MARK: - Client

VerblyAPI::VerblyAPI(QUrl baseURL, Timings timings)
    : m_baseURL(std::move(baseURL)), m_timings(std::move(timings)),
      m_network(std::make_unique<QNetworkAccessManager>()) {
    // Cookies and credentials stay in memory (the manager's defaults); nothing is cached.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    m_network->setAutoDeleteReplies(false);
}

VerblyAPI::~VerblyAPI() {
    // Requests still under way end now as cancelled, so that whoever awaits one goes on (and
    // finds the request failed) instead of waiting for an answer that can no longer come.
    stop();
}

void VerblyAPI::stop() {
    m_stopped = true;
    // The replies ended here are cancelled; any other reply that ends aborted timed out.
    for (QNetworkReply *reply : m_network->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        reply->setProperty(stoppedMark, true);
    abortRunningReplies(m_network.get());
}

QCoro::Task<QByteArray> VerblyAPI::call(QString method, QString path, std::optional<QString> token,
                                        std::optional<QMap<QString, QString>> body,
                                        std::optional<QByteArray> rawBody, CallLimits limits,
                                        QPointer<Stopper> cancel) {
    if (m_stopped || (cancel && cancel->isStopped()))
        throw ProviderError(std::nullopt, u"The request was cancelled."_s);
    const QUrl reference(path, QUrl::StrictMode);
    const QUrl url = reference.isValid() ? m_baseURL.resolved(reference) : QUrl();
    // A reference that leads to another origin ("//host/…", "https://…") would hand the token
    // to someone else: it counts as a path that cannot be resolved.
    if (!url.isValid() || url.scheme() != m_baseURL.scheme() || url.host() != m_baseURL.host() ||
        url.port() != m_baseURL.port())
        throw ProviderError(std::nullopt, u"Bad path "_s + path);
    QNetworkRequest request(url);
    // The bearer token must never follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(int(m_timings.serviceRequestTimeout.count()));
    request.setRawHeader("Accept", "application/json");
    prepareBoundedRequest(request);
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());

    std::optional<QByteArray> payload;
    if (rawBody) {
        payload = std::move(*rawBody);
    } else if (body) {
        JsonWriter writer;
        writer.StartObject();
        for (auto it = body->cbegin(); it != body->cend(); ++it) {
            writer.Key(it.key());
            writer.String(it.value());
        }
        writer.EndObject();
        payload = writer.bytes();
    }
    if (payload)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    const QByteArray verb = method.toLatin1();
    QNetworkReply *sent = nullptr;
    if (verb == "GET" && !payload)
        sent = m_network->get(request);
    else if (verb == "DELETE" && !payload)
        sent = m_network->deleteResource(request);
    else
        sent = m_network->sendCustomRequest(request, verb, payload.value_or(QByteArray()));

    TransferBounds bounds;
    bounds.base = m_timings.serviceRequestDeadline;
    bounds.perKilobyte = m_timings.serviceTimePerKilobyte;
    bounds.ceiling = limits.stateTransfer ? m_timings.stateTransferCeiling : m_timings.requestCeiling;
    bounds.maxAnswerBytes = limits.maxAnswerBytes;
    watchTransfer(sent, bounds, payload ? payload->size() : 0);
    if (cancel) {
        // Given up by its caller: it ends as a stopped request does.
        QObject::connect(cancel.data(), &Stopper::stopped, sent, [sent] {
            sent->setProperty(stoppedMark, true);
            if (sent->isRunning())
                sent->abort();
        });
    }

    QObject::connect(sent, &QNetworkReply::requestSent, sent, [sent] { sent->setProperty(sentMark, true); });

    // Only the reply is touched after the wait: the client may be gone by then.
    QPointer<QNetworkReply> reply(sent);
    co_await sent;
    if (!reply)
        throw ProviderError(std::nullopt, u"The request was cancelled."_s);
    // An aborted reply may report its end once more when the network thread's last news about
    // it arrives; by then this coroutine may be long gone, so nothing of that may reach it.
    QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
    reply->deleteLater();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    const auto transportFailure = [&](QString description) {
        ProviderError failure(std::nullopt, std::move(description));
        failure.neverArrived = !reply->property(sentMark).toBool();
        return failure;
    };
    // Aborted, but not by a stop: the request fell silent for too long or ran past its deadline,
    // whatever part of an answer had come by then, or its answer grew past its limit (which shows
    // only once the answer, and with it its status, has begun).
    if (error == QNetworkReply::OperationCanceledError && !reply->property(stoppedMark).toBool()) {
        if (transferCut(reply) == TransferCut::tooLarge)
            throw ProviderError::answerTooLarge(statusAttribute.isValid() ? statusAttribute.toInt() : 0,
                                                limits.maxAnswerBytes);
        throw transportFailure(u"The request timed out."_s);
    }
    int status = 0;
    if (statusAttribute.isValid()) {
        status = statusAttribute.toInt();
    } else if (error != QNetworkReply::NoError) {
        throw transportFailure(reply->errorString());
    }
    const bool success = status >= 200 && status <= 299;
    // A success status whose transfer broke off is a transport failure, not a short answer.
    if (success && error != QNetworkReply::NoError)
        throw ProviderError(std::nullopt, reply->errorString());
    DecodedBody decoded = readAnswerBody(reply, limits.maxAnswerBytes);
    if (decoded.status == DecodedBody::Status::tooLarge)
        throw ProviderError::answerTooLarge(status, limits.maxAnswerBytes);
    if (decoded.status == DecodedBody::Status::unreadable)
        throw ProviderError(status, u"The answer's content coding cannot be read."_s);
    if (success)
        co_return std::move(decoded.bytes);
    throw ProviderError(status, QString::fromUtf8(decoded.bytes));
}

QCoro::Task<VerblySession> VerblyAPI::signInWithGoogleIDToken(QString googleIDToken) {
    QMap<QString, QString> body;
    body.insert(u"idToken"_s, googleIDToken);
    const CallLimits limits{CallLimits::sessionAnswer};
    const QByteArray bytes =
        co_await call(u"POST"_s, u"/v1/session"_s, std::nullopt, std::move(body), std::nullopt, limits);
    co_return decodeSession(bytes);
}

QCoro::Task<VerblySession> VerblyAPI::signInWithReviewCode(QString reviewCode) {
    QMap<QString, QString> body;
    body.insert(u"reviewCode"_s, reviewCode);
    const CallLimits limits{CallLimits::sessionAnswer};
    const QByteArray bytes =
        co_await call(u"POST"_s, u"/v1/session"_s, std::nullopt, std::move(body), std::nullopt, limits);
    co_return decodeSession(bytes);
}

QCoro::Task<VerblySession> VerblyAPI::account(QString token) {
    const CallLimits limits{CallLimits::sessionAnswer};
    const QByteArray bytes =
        co_await call(u"GET"_s, u"/v1/account"_s, std::move(token), std::nullopt, std::nullopt, limits);
    co_return decodeSession(bytes);
}

QCoro::Task<void> VerblyAPI::deleteAccount(QString token) {
    co_await call(u"DELETE"_s, u"/v1/account"_s, std::move(token));
}

QCoro::Task<ReplyAnswer> VerblyAPI::reply(QString token, QList<PromptMessage> messages, int maxTokens,
                                          double temperature) {
    if (!std::isfinite(temperature))
        throw JsonError(u"The temperature %1 cannot be written as JSON."_s.arg(temperature));
    JsonWriter writer;
    writer.StartObject();
    writer.Key("messages");
    writer.StartArray();
    for (const PromptMessage &message : messages)
        message.writeJson(writer);
    writer.EndArray();
    writer.Key("maxTokens");
    writer.Int(maxTokens);
    writer.Key("temperature");
    writer.Double(temperature);
    writer.EndObject();
    std::optional<QByteArray> raw = writer.bytes();
    const CallLimits limits{CallLimits::replyAnswer};
    const QByteArray bytes =
        co_await call(u"POST"_s, u"/v1/reply"_s, std::move(token), std::nullopt, std::move(raw), limits);
    co_return decodeReply(bytes);
}

QCoro::Task<RemoteState> VerblyAPI::state(QString token, qint64 since, QPointer<Stopper> cancel) {
    const QString path = u"/v1/state?since="_s + QString::number(since);
    const CallLimits limits{CallLimits::stateAnswer, true};
    const QByteArray bytes =
        co_await call(u"GET"_s, path, std::move(token), std::nullopt, std::nullopt, limits, std::move(cancel));
    co_return decodeState(bytes);
}

QCoro::Task<qint64> VerblyAPI::saveState(QString token, QByteArray stateBytes, qint64 baseUpdatedAt) {
    std::optional<QByteArray> raw = stateUploadBody(stateBytes, baseUpdatedAt);
    // The upload's time grows with its size; its answer is a short one and gets time of its own.
    const CallLimits limits{CallLimits::shortAnswer, true};
    const QByteArray bytes =
        co_await call(u"PUT"_s, u"/v1/state"_s, std::move(token), std::nullopt, std::move(raw), limits);
    co_return decodeSaveAnswer(bytes);
}
