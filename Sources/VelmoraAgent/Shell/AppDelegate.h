// The receiver of the program's life-cycle events: it creates and starts the controller, hands
// sign-in redirects to the Google sign-in, brings the window forward for a later start of the
// program, checks the account whenever the user comes back to the program, and stops the
// controller on the way out.
#pragma once

#include "AppController.h"
#include "LaunchContext.h"
#include "Timings.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Answers whether a URL was the awaited sign-in redirect (GoogleSignIn by default).
    using SignInHandler = std::function<bool(const QUrl &)>;

    AppDelegate(LaunchContext launch, AppController::Options options = {}, QObject *parent = nullptr);
    ~AppDelegate() override;

    // Creates the controller and starts it; the program's own arguments are treated like the
    // URLs a later start hands over.
    void applicationDidFinishLaunching(const QStringList &arguments = {});

    // What a later start of the program handed over: nothing brings the window forward; URLs
    // go to the sign-in (only those of its scheme; the rest is ignored).
    void handleSecondStart(const QStringList &arguments);
    // The URLs in order; the first one the sign-in takes brings the window forward, and later
    // ones are not looked at.
    void openUrls(const QList<QUrl> &urls);
    // A start of the program while it runs: the window comes forward, also when visible.
    void reopen();

    // An end from outside (a signal, the session manager's Quit): the controller's endProgram(),
    // then the event loop ends with status 0.
    void endProgram();

    void setSignInHandler(SignInHandler handler) { m_signIn = std::move(handler); }
    [[nodiscard]] AppController *controller() const { return m_controller.get(); }
    // The process's exit status once the controller has stopped (AppController::exitStatus()).
    [[nodiscard]] int exitStatus() const { return m_controller ? m_controller->exitStatus() : 0; }
    // Whether the user counts as gone from the program: the focus left its windows for longer
    // than a moment (or has not come to them yet), so the next activation is a return, which
    // checks the account.
    [[nodiscard]] bool isAway() const { return m_away; }

protected:
    // Takes the Quit a session manager sends the application, when the controller has to send
    // the account's changes first.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applicationStateChanged(Qt::ApplicationState state);

    LaunchContext m_launch;
    AppController::Options m_options;
    SignInHandler m_signIn;
    std::unique_ptr<AppController> m_controller;
    // Focus moving between the program's own windows is no return to the program: only an
    // absence longer than a moment counts.
    QTimer m_awayTimer;
    bool m_away = true;
};
