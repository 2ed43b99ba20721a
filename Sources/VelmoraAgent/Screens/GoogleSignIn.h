// The Google sign-in in the default browser: the authorization-code flow with PKCE (S256). The
// browser's redirect comes back to the program as a URL of its own scheme, which a start of the
// program (or the running one) hands to handle(). Nothing of the exchange is logged or stored:
// not the redirect, the code, the verifier nor the token.
#pragma once

#include "UiState/UrlOpener.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

class GoogleSignIn : public QObject {
    Q_OBJECT
public:
    // How a sign-in ends without a token: refused with a sentence for the user, or cancelled,
    // which shows nothing.
    class Failure : public std::exception {
    public:
        enum class Kind { refused, cancelled };
        static Failure refused(QString sentence) { return Failure(Kind::refused, std::move(sentence)); }
        static Failure cancelled() { return Failure(Kind::cancelled, {}); }
        Kind kind() const { return m_kind; }
        // The sentence of a refusal; empty when cancelled.
        const QString &sentence() const { return m_sentence; }
        const char *what() const noexcept override { return "Google sign-in failed"; }

    private:
        Failure(Kind kind, QString sentence) : m_kind(kind), m_sentence(std::move(sentence)) {}
        Kind m_kind;
        QString m_sentence;
    };

    // Fills the buffer with secure random bytes; false when the system could not.
    using RandomSource = std::function<bool(char *data, qsizetype size)>;

    struct Options {
        // Google's authorization page and token endpoint (the build's settings by default).
        QUrl authorizationEndpoint;
        QUrl tokenEndpoint;
        // Opens the authorization page; the desktop's opener (xdg-open) when empty.
        UrlOpener opener;
        // Carries the code exchange; an own one when null. One passed in must outlive the sign-in.
        QNetworkAccessManager *network = nullptr;
        // The kernel's random generator (getrandom) when empty.
        RandomSource random;
        // The code exchange fails after tokenTimeout without data and ends at tokenCeiling
        // however steadily data keeps coming.
        std::chrono::milliseconds tokenTimeout{60000};
        std::chrono::milliseconds tokenCeiling{75000};
    };

    // The largest token answer read, as sent or once decoded: Google's is a few kilobytes.
    static constexpr qint64 maxTokenAnswerBytes = 64 * 1024;

    // The one instance, created on first use and owned by the application object.
    static GoogleSignIn *instance();
    // The instance when it has been created, else null (never creates it).
    static GoogleSignIn *existingInstance();

    // A sign-in of its own (tests give it local endpoints, an opener and a random source).
    explicit GoogleSignIn(Options options, QObject *parent = nullptr);
    // A call that still waits ends as cancelled; a code exchange under way is abandoned.
    ~GoogleSignIn() override;

    // The OAuth client identifier the program is built with: "<key>.apps.<domain>".
    static QString clientID();
    // The redirect scheme: the domain's labels reversed, ".apps.", then the key.
    static QString scheme();
    // The scheme for a client identifier; empty when it lacks ".apps.".
    static QString schemeFor(const QString &clientID);
    // "<scheme>:/oauthredirect".
    static QString redirectURI();
    // The endpoints the program is built with.
    static QUrl defaultAuthorizationEndpoint();
    static QUrl defaultTokenEndpoint();
    // Whether the text of an address starts with the redirect scheme in exactly its letters. A
    // QUrl keeps its scheme in lower case only, so the check needs the text as it came.
    static bool hasRedirectScheme(const QString &address);

    // Unpadded base64url (RFC 4648 section 5) and the PKCE S256 challenge of a verifier.
    static QString base64Url(const QByteArray &bytes);
    static QString codeChallenge(const QString &verifier);

    // One whole sign-in in the browser; the Google ID token, or a Failure thrown.
    QCoro::Task<QString> idToken();

    // True when the URL is the redirect of the sign-in that is waiting, which then goes on.
    bool handle(const QUrl &url);
    // The same for the text of an address as the system handed it over; the scheme must match
    // in its letter case too.
    bool handle(const QString &address);

    // Ends a sign-in that waits for the browser as cancelled.
    void cancel();
    // As the program quits: a sign-in that waits for the browser, or whose code exchange is under
    // way, ends as cancelled before this returns; a later one ends as cancelled at once, without
    // opening the browser. More calls do nothing.
    void stop();

private:
    // The suspension of idToken() while the browser shows Google's page; resumed exactly once,
    // either with the redirect or with a failure.
    struct Wait;
    struct Pending {
        QString state;
        Wait *wait = nullptr;
    };

    std::optional<QString> randomToken();
    void finish(const QString &sentence);
    // Takes the waiting attempt out (clearing it first) and resumes it with the outcome.
    void resume(std::optional<QUrl> redirect, std::optional<Failure> failure, bool now);
    QCoro::Task<QString> exchange(QString code, QString verifier);

    Options m_options;
    QNetworkAccessManager *m_network = nullptr;
    std::optional<Pending> m_pending;
    QList<QPointer<QNetworkReply>> m_exchanges;
    bool m_closing = false;
};
