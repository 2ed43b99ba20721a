// The Google sign-in in the default browser. Its redirect comes back to the program as a URL
// of its own scheme, which a start of the program (or the running one) hands to handle().
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>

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

    // The one instance, created on first use and owned by the application object.
    static GoogleSignIn *instance();

    // The OAuth client identifier the program is built with: "<key>.apps.<domain>".
    static QString clientID();
    // The redirect scheme: the domain's labels reversed, ".apps.", then the key.
    static QString scheme();
    // The scheme for a client identifier; empty when it lacks ".apps.".
    static QString schemeFor(const QString &clientID);

    // One whole sign-in in the browser; the Google ID token, or a Failure thrown.
    QCoro::Task<QString> idToken();

    // True when the URL is the redirect of the sign-in that is waiting, which then goes on.
    bool handle(const QUrl &url);

    // Ends a sign-in that waits for the browser as cancelled.
    void cancel();

private:
    explicit GoogleSignIn(QObject *parent);
};
