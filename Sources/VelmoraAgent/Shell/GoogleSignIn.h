// The Google sign-in in the default browser. Its redirect comes back to the program as a URL
// of its own scheme, which a start of the program (or the running one) hands to handle().
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class GoogleSignIn : public QObject {
    Q_OBJECT
public:
    // The one instance, created on first use and owned by the application object.
    static GoogleSignIn *instance();

    // The OAuth client identifier the program is built with: "<key>.apps.<domain>".
    static QString clientID();
    // The redirect scheme: the domain's labels reversed, ".apps.", then the key.
    static QString scheme();
    // The scheme for a client identifier; empty when it lacks ".apps.".
    static QString schemeFor(const QString &clientID);

    // True when the URL is the redirect of the sign-in that is waiting, which then goes on.
    // Nothing waits yet: every URL is answered with false.
    bool handle(const QUrl &url);

private:
    explicit GoogleSignIn(QObject *parent);
};
