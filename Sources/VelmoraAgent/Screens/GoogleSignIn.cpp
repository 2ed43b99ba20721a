/*
 * Runs a Google sign-in in the browser and returns the ID token, as a coroutine. idToken() builds
 * an authorization URL with a random verifier and state, opens it, and suspends in a Wait until
 * handle() receives the matching redirect or cancel(), finish() or stop() ends the wait. resume()
 * hands the outcome to the Wait and resumes the coroutine, queued through the event loop except
 * during stop(). A redirect carrying a code is posted to the token endpoint by exchange(), whose
 * live replies are kept in m_exchanges so stop() can abort them. Only one sign-in waits at a time;
 * a new idToken() first cancels the previous one.
 */
#include "Screens/GoogleSignIn.h"

#include "BoundedTransfer.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QStringList>
#include <QUrlQuery>

#include <algorithm>
#include <cerrno>
#include <sys/random.h>

namespace {

const char *const didntFinish = "Google sign-in didn't finish. Try again.";
const char *const noBrowser = "Couldn't open your browser. Try again.";
const char *const notAccepted = "Google didn't accept the sign-in. Try again.";
const char *const unreachable = "Couldn't reach Google. Check your connection and try again.";

using Field = QPair<QString, QString>;

// The kernel's generator, and nothing weaker when it fails.
bool kernelRandom(char *data, qsizetype size)
{
    // getrandom may return fewer bytes than asked, so the loop fills the buffer piece by piece; a
    // call interrupted by a signal is retried.
    qsizetype filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(data + filled, size_t(size - filled), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += got;
    }
    return true;
}

// Every name and value percent-encoded, all but the unreserved characters, so that "+", "&",
// "=", "%" and spaces reach a form reader as they are.
QByteArray formEncoded(const QList<Field> &fields)
{
    QByteArray encoded;
    for (const Field &field : fields) {
        if (!encoded.isEmpty())
            encoded += '&';
        // toPercentEncoding leaves only letters, digits and "-._~" as they are; "a b+c" becomes
        // "a%20b%2Bc".
        encoded += field.first.toUtf8().toPercentEncoding() + '=' + field.second.toUtf8().toPercentEncoding();
    }
    return encoded;
}

// The first query item of that name with a non-empty value.
std::optional<QString> firstValue(const QList<Field> &items, const QString &name)
{
    // Only the first item with the name is looked at; when its value is empty the result is
    // nullopt, whatever later items hold.
    const auto found = std::find_if(items.begin(), items.end(), [&name](const Field &item) { return item.first == name; });
    if (found == items.end() || found->second.isEmpty())
        return std::nullopt;
    return found->second;
}

QPointer<GoogleSignIn> &sharedSignIn()
{
    // A QPointer, so once the instance is deleted it reads null and instance() makes a new one.
    static QPointer<GoogleSignIn> signIn;
    return signIn;
}

QList<Field> queryItems(const QUrl &url)
{
    if (!url.isValid() || !url.hasQuery())
        return {};
    // Values come back fully decoded, so the state compares against the raw token.
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

} // namespace

struct GoogleSignIn::Wait {
    GoogleSignIn *owner;
    QString state;
    QUrl authorization;
    std::coroutine_handle<> handle;
    std::optional<QUrl> redirect;
    std::optional<Failure> failure;

    bool await_ready() const noexcept { return false; }
    // Registering m_pending before opening the browser means a redirect that arrives during the
    // opener call already finds the wait.
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        handle = awaiting;
        owner->m_pending = Pending{state, this};
        bool opened = false;
        try {
            // An opener that throws counts as one that failed to open.
            opened = owner->m_options.opener && owner->m_options.opener(authorization);
        } catch (...) {
            opened = false;
        }
        // The redirect may already have come (an opener that answers at once); then this does nothing.
        if (!opened)
            owner->finish(QString::fromUtf8(noBrowser));
    }
    // What the wait ended with: the redirect, or the failure. (The compiler may copy the awaiter
    // before it suspends, so the outcome is handed back from here, never read from the original.)
    std::pair<std::optional<QUrl>, std::optional<Failure>> await_resume() { return {std::move(redirect), std::move(failure)}; }
};

GoogleSignIn *GoogleSignIn::instance()
{
    QPointer<GoogleSignIn> &signIn = sharedSignIn();
    if (!signIn)
        signIn = new GoogleSignIn(Options{}, QCoreApplication::instance());
    return signIn;
}

GoogleSignIn *GoogleSignIn::existingInstance()
{
    return sharedSignIn().data();
}

GoogleSignIn::GoogleSignIn(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    // Options left empty take the built-in defaults, so a test can replace any one of them on its
    // own.
    if (m_options.authorizationEndpoint.isEmpty())
        m_options.authorizationEndpoint = defaultAuthorizationEndpoint();
    if (m_options.tokenEndpoint.isEmpty())
        m_options.tokenEndpoint = defaultTokenEndpoint();
    if (!m_options.opener)
        m_options.opener = defaultUrlOpener();
    if (!m_options.random)
        m_options.random = kernelRandom;
    // The manager is owned here only when it is made here; a supplied one is used as it is.
    m_network = m_options.network ? m_options.network : new QNetworkAccessManager(this);
}

GoogleSignIn::~GoogleSignIn()
{
    stop();
}

void GoogleSignIn::stop()
{
    if (m_closing)
        return;
    m_closing = true;
    // Passes now = true, so a waiting idToken() resumes before stop() returns and sees m_closing
    // while the object still exists; the destructor depends on this.
    resume(std::nullopt, Failure::cancelled(), true);
    // The loop walks a copy, so the list may change while replies are aborted.
    const QList<QPointer<QNetworkReply>> exchanges = m_exchanges;
    for (const QPointer<QNetworkReply> &reply : exchanges) {
        if (reply)
            reply->abort();
    }
}

QString GoogleSignIn::clientID()
{
    return QStringLiteral(VERBLY_GOOGLE_CLIENT_ID);
}

QString GoogleSignIn::scheme()
{
    return schemeFor(clientID());
}

QString GoogleSignIn::schemeFor(const QString &clientID)
{
    // Reverses the domain after ".apps.". For example, "123-abc.apps.example.com" becomes
    // "com.example.apps.123-abc". An ID without ".apps." gives an empty scheme, and handle() then
    // accepts nothing.
    const QString apps = QStringLiteral(".apps.");
    const qsizetype at = clientID.indexOf(apps);
    if (at < 0)
        return {};
    const QString domain = clientID.mid(at + apps.size());
    QStringList labels = domain.split(QLatin1Char('.'));
    std::reverse(labels.begin(), labels.end());
    const QString prefix = labels.join(QLatin1Char('.')) + apps;
    QString rest = clientID;
    rest.remove(apps + domain);
    return prefix + rest;
}

QString GoogleSignIn::redirectURI()
{
    return scheme() + QStringLiteral(":/oauthredirect");
}

QUrl GoogleSignIn::defaultAuthorizationEndpoint()
{
    return QUrl(QStringLiteral(VERBLY_GOOGLE_AUTHORIZATION_URL));
}

QUrl GoogleSignIn::defaultTokenEndpoint()
{
    return QUrl(QStringLiteral(VERBLY_GOOGLE_TOKEN_URL));
}

bool GoogleSignIn::hasRedirectScheme(const QString &address)
{
    const QString own = scheme();
    // Compares the raw text before parsing, so only addresses in the app's own scheme are parsed
    // at all.
    return !own.isEmpty() && address.startsWith(own + QLatin1Char(':'), Qt::CaseSensitive);
}

QString GoogleSignIn::base64Url(const QByteArray &bytes)
{
    // Unpadded base64url, so the token is safe in a URL query; 32 bytes give 43 characters.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString GoogleSignIn::codeChallenge(const QString &verifier)
{
    // SHA-256 of the verifier's UTF-8 bytes in the same encoding, the "S256" challenge that
    // idToken() names in the request.
    return base64Url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

std::optional<QString> GoogleSignIn::randomToken()
{
    QByteArray bytes(32, '\0');
    if (!m_options.random(bytes.data(), bytes.size()))
        return std::nullopt;
    return base64Url(bytes);
}

bool GoogleSignIn::handle(const QString &address)
{
    if (!hasRedirectScheme(address))
        return false;
    return handle(QUrl(address, QUrl::StrictMode));
}

bool GoogleSignIn::handle(const QUrl &url)
{
    const QString own = scheme();
    if (own.isEmpty() || url.scheme() != own)
        return false;
    // Any mismatch returns false and leaves the pending sign-in untouched, so a stale or forged
    // redirect does not end it.
    if (!m_pending)
        return false;
    const QList<Field> items = queryItems(url);
    if (items.isEmpty())
        return false;
    const std::optional<QString> state = firstValue(items, QStringLiteral("state"));
    if (!state || *state != m_pending->state)
        return false;
    resume(url, std::nullopt, false);
    return true;
}

void GoogleSignIn::cancel()
{
    resume(std::nullopt, Failure::cancelled(), false);
}

void GoogleSignIn::finish(const QString &sentence)
{
    resume(std::nullopt, Failure::refused(sentence), false);
}

void GoogleSignIn::resume(std::optional<QUrl> redirect, std::optional<Failure> failure, bool now)
{
    if (!m_pending)
        return;
    Wait *wait = m_pending->wait;
    // m_pending is cleared before resuming, so a second resume() for the same wait does nothing.
    m_pending.reset();
    wait->redirect = std::move(redirect);
    wait->failure = std::move(failure);
    const std::coroutine_handle<> handle = wait->handle;
    if (now) {
        handle.resume();
        return;
    }
    // The waiting call goes on from the event loop, never inside the caller of handle() or
    // cancel(), which may be in the middle of starting the next sign-in.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<QString> GoogleSignIn::idToken()
{
    const QPointer<GoogleSignIn> self(this);
    // A sign-in started after stop() fails at once and never opens the browser.
    if (m_closing)
        throw Failure::cancelled();
    // Ends any earlier waiting sign-in as cancelled before this one registers its own wait.
    cancel();

    const std::optional<QString> verifier = randomToken();
    const std::optional<QString> state = verifier ? randomToken() : std::nullopt;
    if (!verifier || !state)
        throw Failure::refused(QString::fromUtf8(didntFinish));

    const QList<Field> fields{
        {QStringLiteral("client_id"), clientID()},
        {QStringLiteral("redirect_uri"), redirectURI()},
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("scope"), QStringLiteral("openid email profile")},
        {QStringLiteral("code_challenge"), codeChallenge(*verifier)},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("state"), *state},
        {QStringLiteral("prompt"), QStringLiteral("select_account")},
    };
    QUrl authorization = m_options.authorizationEndpoint;
    authorization.setQuery(QString::fromLatin1(formEncoded(fields)), QUrl::StrictMode);

    Wait wait{this, *state, authorization, {}, {}, {}};
    const auto [redirect, failure] = co_await std::move(wait);
    if (failure)
        throw *failure;
    // self is checked because the object may have been deleted while the coroutine was suspended.
    if (!self || self->m_closing)
        throw Failure::cancelled();

    const QList<Field> items = queryItems(redirect.value_or(QUrl()));
    if (const std::optional<QString> code = firstValue(items, QStringLiteral("code"))) {
        QString token = co_await exchange(*code, *verifier);
        co_return token;
    }
    // An "error" item in the redirect, such as a declined consent, ends as a cancellation rather
    // than a refusal.
    const bool declined = std::any_of(items.begin(), items.end(),
                                      [](const Field &item) { return item.first == QLatin1String("error"); });
    if (declined)
        throw Failure::cancelled();
    throw Failure::refused(QString::fromUtf8(didntFinish));
}

QCoro::Task<QString> GoogleSignIn::exchange(QString code, QString verifier)
{
    const QPointer<GoogleSignIn> self(this);
    QNetworkRequest request(m_options.tokenEndpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // A transfer that stalls past tokenTimeout is aborted by Qt.
    request.setTransferTimeout(int(m_options.tokenTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    prepareBoundedRequest(request);
    const QList<Field> fields{
        {QStringLiteral("code"), code},
        {QStringLiteral("client_id"), clientID()},
        {QStringLiteral("code_verifier"), verifier},
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("redirect_uri"), redirectURI()},
    };
    const QByteArray form = formEncoded(fields);
    const QPointer<QNetworkReply> reply = m_network->post(request, form);
    // Cut at the ceiling or at the size, the exchange ends as one that broke off.
    watchTransfer(reply, ceilingBounds(m_options.tokenCeiling, maxTokenAnswerBytes), form.size());
    m_exchanges.append(reply);
    // The reply goes when the exchange ends, however it ends.
    struct Release {
        QPointer<QNetworkReply> reply;
        ~Release()
        {
            if (reply)
                reply->deleteLater();
        }
    } release{reply};

    // Finishes when the reply finishes, including when stop() aborts it; m_closing then turns the
    // result into a cancellation.
    co_await reply.data();
    if (!self || self->m_closing || !reply)
        throw Failure::cancelled();
    // Also drops pointers whose replies are already gone, so the list does not keep dead entries.
    m_exchanges.removeIf([&reply](const QPointer<QNetworkReply> &other) { return !other || other == reply; });

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status code no HTTP answer arrived at all, so this is reported as a connection
    // problem. A status other than 200 is reported as a refusal by Google.
    if (!status.isValid())
        throw Failure::refused(QString::fromUtf8(unreachable));
    if (status.toInt() != 200)
        throw Failure::refused(QString::fromUtf8(notAccepted));
    if (reply->error() != QNetworkReply::NoError)
        throw Failure::refused(QString::fromUtf8(unreachable));
    const DecodedBody body = readAnswerBody(reply, maxTokenAnswerBytes);
    if (body.status != DecodedBody::Status::ok)
        throw Failure::refused(QString::fromUtf8(unreachable));
    QJsonParseError parseError{};
    const QJsonDocument answer = QJsonDocument::fromJson(body.bytes, &parseError);
    const QJsonValue token = answer.isObject() ? answer.object().value(QStringLiteral("id_token")) : QJsonValue();
    if (parseError.error != QJsonParseError::NoError || !token.isString() || token.toString().isEmpty())
        throw Failure::refused(QString::fromUtf8(unreachable));
    co_return token.toString();
}
