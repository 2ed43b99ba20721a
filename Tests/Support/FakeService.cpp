/*
 * Serves the fake's HTTP routes from in-memory accounts, sessions and per-account states. The
 * constructor hands handle() to the TestHttpServer. handle() matches method and path, checks the
 * bearer token for every route except sign-in, and passes the request to one route method. It then
 * applies any delay, trickle or lost-answer setting for that route. Each change to accounts,
 * sessions or states calls changed(), which adds a snapshot to the history under m_historyMutex
 * once keepHistory() has run. State stamps come from nextStamp() and strictly increase.
 */
#include "FakeService.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace {

using Answer = FakeService::Answer;

Answer jsonAnswer(int status, const QByteArray &body) {
    return Answer::json(status, body);
}

Answer errorAnswer(int status, const QString &message) {
    const QJsonObject object{{u"error"_s, message}};
    return jsonAnswer(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An object of the given members with the account added as its last member.
QByteArray withAccount(const QJsonObject &members, const Account &account) {
    QByteArray json = QJsonDocument(members).toJson(QJsonDocument::Compact);
    // Chopping removes the closing brace so the account's own JSON can be spliced in as the last
    // member: {"content":"x"} becomes {"content":"x","account":…}.
    json.chop(1);
    return json + ",\"account\":" + account.toJson() + '}';
}

QByteArray sessionJson(const QString &token, const Account &account) {
    return withAccount(QJsonObject{{u"sessionToken"_s, token}}, account);
}

std::optional<QJsonObject> objectOf(const QByteArray &body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

bool isInteger(const QJsonValue &value) {
    // JSON numbers arrive as doubles, so only a value whose double equals its integer reading
    // passes; 3.0 passes, while a fractional number such as 3.5 fails the comparison.
    return value.isDouble() && value.toDouble() == double(value.toInteger());
}

// The bytes of the "state" member exactly as sent when the body has the form
// {"state":<bytes>,"baseUpdatedAt":<n>}; otherwise the member written again.
QByteArray stateSlice(const QByteArray &body, const QJsonObject &object) {
    static const QByteArray prefix = "{\"state\":";
    static const QByteArray separator = ",\"baseUpdatedAt\":";
    // The last separator marks where the state ends, so a state that itself contains the separator
    // text still slices correctly: {"state":{"b":1,"a":2},"baseUpdatedAt":5} yields {"b":1,"a":2}
    // with its original member order kept.
    const qsizetype split = body.lastIndexOf(separator);
    if (body.startsWith(prefix) && split > prefix.size() && body.endsWith('}')) {
        const QByteArray slice = body.mid(prefix.size(), split - prefix.size());
        if (objectOf(slice))
            return slice;
    }
    // The fallback writes the state again through QJsonDocument, which may order its members
    // differently from what was sent.
    return QJsonDocument(object.value(u"state"_s).toObject()).toJson(QJsonDocument::Compact);
}

} // namespace

FakeService::FakeService(QObject *parent) : QObject(parent) {
    // handle() gives no answer for routes this service does not serve.
    m_server.setHandler([this](const Request &request) { return handle(request); });
}

void FakeService::addReviewCode(const QString &code, const QString &email, const QString &name) {
    m_reviewCodes.insert(code, {email, name});
}

void FakeService::addGoogleIDToken(const QString &idToken, const QString &email, const QString &name) {
    m_idTokens.insert(idToken, {email, name});
}

QString FakeService::signIn(const QString &email, const QString &name) {
    if (!m_accounts.contains(email))
        m_accounts.insert(email, Account{email, name, 0, 20});
    return newSession(email);
}

void FakeService::expireSessions(const QString &email) {
    // erase() returns the following element, so the iterator advances only past sessions that are
    // kept.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it.value() == email)
            it = m_sessions.erase(it);
        else
            ++it;
    }
    // Records a history copy even when the account had no sessions to remove.
    changed();
}

Account FakeService::account(const QString &email) const {
    // An unknown e-mail gets a default account that is not stored.
    return m_accounts.value(email, Account{email, {}, 0, 20});
}

void FakeService::setAccount(const Account &account) {
    m_accounts.insert(account.email, account);
    changed();
}

std::optional<QByteArray> FakeService::stateBytes(const QString &email) const {
    const auto it = m_states.constFind(email);
    if (it == m_states.constEnd())
        return std::nullopt;
    return it->bytes;
}

qint64 FakeService::stateStamp(const QString &email) const {
    // A missing state reads as stamp 0, which matches the {"updatedAt":0} answer and lets a first
    // upload with baseUpdatedAt 0 succeed.
    return m_states.value(email).stamp;
}

qint64 FakeService::putState(const QString &email, const QByteArray &stateJson) {
    const qint64 stamp = nextStamp();
    m_states.insert(email, Stored{stateJson, stamp});
    changed();
    return stamp;
}

FakeService::Holdings FakeService::holdings() const {
    Holdings now;
    now.accounts = m_accounts;
    now.sessions = m_sessions;
    for (auto it = m_states.cbegin(); it != m_states.cend(); ++it)
        now.states.insert(it.key(), {it->bytes, it->stamp});
    now.lastStamp = m_lastStamp;
    return now;
}

void FakeService::keepHistory() {
    std::lock_guard lock(m_historyMutex);
    m_keepHistory = true;
    // Restarts the history with the current holdings as entry 0, dropping any earlier copies.
    m_history = {holdings()};
    m_version = 0;
}

FakeService::Holdings FakeService::holdingsAt(quint64 version) const {
    std::lock_guard lock(m_historyMutex);
    // A version beyond the history gives empty default Holdings.
    return m_history.value(qsizetype(version));
}

void FakeService::changed() {
    std::lock_guard lock(m_historyMutex);
    if (!m_keepHistory)
        return;
    m_history.append(holdings());
    // After keepHistory() and two changes, the history has three entries and the version is 2.
    m_version = quint64(m_history.size() - 1);
}

void FakeService::restore(const Holdings &holdings) {
    m_accounts = holdings.accounts;
    m_sessions = holdings.sessions;
    // Restored tokens are added to the issued log rather than replacing it, so emailOfIssuedToken
    // still knows tokens issued before the restore.
    m_issued.insert(holdings.sessions);
    m_states.clear();
    for (auto it = holdings.states.cbegin(); it != holdings.states.cend(); ++it)
        m_states.insert(it.key(), Stored{it->first, it->second});
    m_lastStamp = holdings.lastStamp;
    changed();
}

QList<PromptMessage> FakeService::replyTurns(const Request &request) {
    QList<PromptMessage> turns;
    const std::optional<QJsonObject> body = objectOf(request.body);
    if (!body)
        return turns;
    // A turn missing its role or content gets an empty string for it.
    for (const QJsonValue &turn : body->value(u"messages"_s).toArray())
        turns.append(PromptMessage(turn.toObject().value(u"role"_s).toString(),
                                   turn.toObject().value(u"content"_s).toString()));
    return turns;
}

int FakeService::replyMaxTokens(const Request &request) {
    const std::optional<QJsonObject> body = objectOf(request.body);
    return body ? body->value(u"maxTokens"_s).toInt() : 0;
}

void FakeService::delayNext(const QByteArray &method, const QString &path, std::chrono::milliseconds wait) {
    // The method is upper-cased so the key matches the route string built in handle(); each
    // answered request takes one wait from the front of the queue.
    m_delays[QString::fromLatin1(method.toUpper()) + u' ' + path].append(wait);
}

QString FakeService::newSession(const QString &email) {
    QString token;
    for (int i = 0; i < 4; ++i)
        token += QString::number(QRandomGenerator::global()->generate64(), 16);
    m_sessions.insert(token, email);
    m_issued.insert(token, email);
    changed();
    return token;
}

qint64 FakeService::nextStamp() {
    // Uses the current millisecond time, or one more than the last stamp when the clock has not
    // moved on; two uploads in the same millisecond 1000 get stamps 1000 and 1001.
    m_lastStamp = std::max(QDateTime::currentMSecsSinceEpoch(), m_lastStamp + 1);
    return m_lastStamp;
}

std::optional<FakeService::Answer> FakeService::handle(const Request &request) {
    std::optional<Answer> answer;
    // The method is used as received, so only upper-case methods match the upper-cased keys of the
    // delay, trickle and lost-answer tables.
    const QString route = QString::fromLatin1(request.method) + u' ' + request.path;
    if (route == u"POST /v1/session"_s) {
        answer = createSession(request);
    } else if (route == u"GET /v1/account"_s || route == u"DELETE /v1/account"_s ||
               route == u"POST /v1/reply"_s || route == u"GET /v1/state"_s || route == u"PUT /v1/state"_s) {
        const QByteArray authorization = request.header("Authorization");
        // "Bearer " is 7 bytes, so everything after it is the token.
        const QString token =
            authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
        const auto session = m_sessions.constFind(token);
        if (token.isEmpty() || session == m_sessions.constEnd())
            answer = errorAnswer(401, u"Not signed in"_s);
        else if (route == u"GET /v1/account"_s)
            answer = accountAnswer(token);
        else if (route == u"DELETE /v1/account"_s)
            answer = deleteAccount(*session);
        else if (route == u"POST /v1/reply"_s)
            answer = replyAnswer(request, *session);
        else if (route == u"GET /v1/state"_s)
            answer = stateAnswer(request, *session);
        else if (!m_refusedUploads.isEmpty() && request.body.contains(m_refusedUploads))
            answer = errorAnswer(503, u"The service is down for a moment"_s);
        else
            answer = saveState(request, *session);
    }
    // The settings apply only to answers this service produced: a delay is used once, a trickle
    // applies every time, and a lost answer is used once per count. The route's work, such as
    // storing an upload, has already happened.
    if (answer) {
        auto delays = m_delays.find(route);
        if (delays != m_delays.end() && !delays->isEmpty())
            answer = answer->after(delays->takeFirst());
        if (const auto trickle = m_trickles.constFind(route); trickle != m_trickles.constEnd())
            answer = answer->trickled(trickle->first, trickle->second);
        if (auto lost = m_lostAnswers.find(route); lost != m_lostAnswers.end() && *lost > 0) {
            --*lost;
            answer->cutShort = true;
        }
    }
    return answer;
}

FakeService::Answer FakeService::createSession(const Request &request) {
    const std::optional<QJsonObject> body = objectOf(request.body);
    if (!body)
        return errorAnswer(400, u"The body is not a JSON object"_s);
    std::optional<QPair<QString, QString>> identity;
    // reviewCode is checked first, so a body carrying both fields signs in by the review code. A
    // non-string reviewCode falls through to the idToken check.
    if (const QJsonValue code = body->value(u"reviewCode"_s); code.isString()) {
        if (m_reviewCodes.contains(code.toString()))
            identity = m_reviewCodes.value(code.toString());
    } else if (const QJsonValue idToken = body->value(u"idToken"_s); idToken.isString()) {
        if (m_idTokens.contains(idToken.toString()))
            identity = m_idTokens.value(idToken.toString());
    } else {
        return errorAnswer(400, u"Neither an ID token nor a review code"_s);
    }
    if (!identity)
        return errorAnswer(401, u"Unknown sign-in"_s);
    const QString token = signIn(identity->first, identity->second);
    // signIn() has made sure the account exists, so this lookup finds it.
    return jsonAnswer(200, sessionJson(token, m_accounts.value(identity->first)));
}

FakeService::Answer FakeService::accountAnswer(const QString &token) {
    // Goes through account(), so a session whose account is missing still gets a default account
    // in the answer.
    return jsonAnswer(200, sessionJson(token, account(m_sessions.value(token))));
}

FakeService::Answer FakeService::deleteAccount(const QString &email) {
    m_accounts.remove(email);
    m_states.remove(email);
    expireSessions(email); // counts as the change
    return Answer(204);
}

FakeService::Answer FakeService::replyAnswer(const Request &request, const QString &email) {
    const std::optional<QJsonObject> body = objectOf(request.body);
    if (!body || !body->value(u"messages"_s).isArray() || !isInteger(body->value(u"maxTokens"_s)) ||
        !body->value(u"temperature"_s).isDouble())
        return errorAnswer(400, u"A reply needs messages, maxTokens and temperature"_s);
    for (const QJsonValue &message : body->value(u"messages"_s).toArray()) {
        if (!message.toObject().value(u"role"_s).isString() ||
            !message.toObject().value(u"content"_s).isString())
            return errorAnswer(400, u"Every message needs a role and a content"_s);
    }
    // A missing account starts from the default 0 of 20 and is stored once counted. For example,
    // 20 replies today with a limit of 20 gives 402.
    Account current = account(email);
    if (current.repliesToday >= current.dailyLimit)
        return errorAnswer(402, u"The daily reply limit is used up"_s);
    ++current.repliesToday;
    m_accounts.insert(email, current);
    // The reply is counted and recorded before the text is chosen, so a reply whose answer is lost
    // still counts.
    changed();
    std::optional<QString> written;
    if (m_replyTexts.isEmpty() && m_replyWriter)
        written = m_replyWriter(request);
    // Priority order: queued text, then the writer's text (the writer is called only when the
    // queue is empty), then defaultReplyText.
    const QString content = !m_replyTexts.isEmpty() ? m_replyTexts.takeFirst() : written.value_or(defaultReplyText);
    return jsonAnswer(200, withAccount(QJsonObject{{u"content"_s, content}}, current));
}

FakeService::Answer FakeService::stateAnswer(const Request &request, const QString &email) {
    bool ok = false;
    // A missing or non-numeric since fails toLongLong and gives 400.
    const qint64 since = request.query.queryItemValue(u"since"_s).toLongLong(&ok);
    if (!ok)
        return errorAnswer(400, u"since must be an integer"_s);
    const auto stored = m_states.constFind(email);
    if (stored == m_states.constEnd())
        return jsonAnswer(200, "{\"updatedAt\":0}");
    const QByteArray stamp = QByteArray::number(stored->stamp);
    // Only an exact match counts as unchanged; any other since, older or newer, gets the full
    // state.
    if (since == stored->stamp)
        return jsonAnswer(200, "{\"unchanged\":true,\"updatedAt\":" + stamp + '}');
    // The stored bytes are spliced in unparsed, so the client gets back exactly what was uploaded.
    return jsonAnswer(200, "{\"state\":" + stored->bytes + ",\"updatedAt\":" + stamp + '}');
}

FakeService::Answer FakeService::saveState(const Request &request, const QString &email) {
    const std::optional<QJsonObject> body = objectOf(request.body);
    if (!body || !body->value(u"state"_s).isObject() || !isInteger(body->value(u"baseUpdatedAt"_s)))
        return errorAnswer(400, u"An upload needs a state object and baseUpdatedAt"_s);
    const qint64 current = stateStamp(email);
    // The base must equal the current stamp, which is 0 when there is no state. A mismatch returns
    // the current stamp so the client can fetch again and retry.
    if (body->value(u"baseUpdatedAt"_s).toInteger() != current)
        return jsonAnswer(409, "{\"error\":\"The state changed meanwhile\",\"updatedAt\":" +
                                   QByteArray::number(current) + '}');
    const qint64 stamp = putState(email, stateSlice(request.body, *body));
    return jsonAnswer(200, "{\"updatedAt\":" + QByteArray::number(stamp) + '}');
}
