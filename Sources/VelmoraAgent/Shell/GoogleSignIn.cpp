/*
 * Keeps a single sign-in object under the application and derives the browser redirect scheme from
 * the client identifier the program is built with.
 */
#include "GoogleSignIn.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringList>

#include <algorithm>

GoogleSignIn *GoogleSignIn::instance()
{
    // A QPointer, so a new instance is created if the previous one has been deleted.
    static QPointer<GoogleSignIn> signIn;
    if (!signIn)
        signIn = new GoogleSignIn(QCoreApplication::instance());
    return signIn;
}

GoogleSignIn::GoogleSignIn(QObject *parent) : QObject(parent) {}

QString GoogleSignIn::clientID()
{
    return QStringLiteral(VERBLY_GOOGLE_CLIENT_ID);
}

QString GoogleSignIn::scheme()
{
    return schemeFor(clientID());
}

// For "k1.apps.example.com", the domain "example.com" becomes "com.example", giving
// "com.example.apps." followed by what is left of the identifier once ".apps.example.com" is
// removed, here "k1".
QString GoogleSignIn::schemeFor(const QString &clientID)
{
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

bool GoogleSignIn::handle(const QUrl &url)
{
    if (url.scheme() != scheme())
        return false;
    return false;
}

QCoro::Task<QString> GoogleSignIn::idToken()
{
    throw Failure::refused(QStringLiteral("Google sign-in didn't finish. Try again."));
    co_return QString();
}

void GoogleSignIn::cancel() {}
