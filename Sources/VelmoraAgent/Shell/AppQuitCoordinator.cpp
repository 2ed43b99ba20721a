/*
 * Quits the program either at once or, when started by the login service, by saving first and
 * asking systemctl to stop the user unit. A single-shot fallback timer, started before the stop
 * request, quits anyway when the command fails or systemd never ends the process; quitNow() stops
 * that timer before running the quit callback.
 */
#include "AppQuitCoordinator.h"

#include "AppIdentity.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcQuit, "app.verbly.mac.shell", QtWarningMsg)

AppQuitCoordinator::AppQuitCoordinator(bool launchAgent, std::function<void()> saveFirst, CommandRunner runner,
                                       std::function<void()> quit, Timings timings, QObject *parent)
    : QObject(parent), m_launchAgent(launchAgent), m_saveFirst(std::move(saveFirst)), m_runner(std::move(runner)),
      m_quit(quit ? std::move(quit) : [] { QCoreApplication::exit(0); })
{
    m_fallback.setSingleShot(true);
    m_fallback.setInterval(timings.quitFallback);
    connect(&m_fallback, &QTimer::timeout, this, [this] {
        qCWarning(lcQuit, "The service manager did not end the program; quitting by itself");
        quitNow();
    });
}

// --no-block makes systemctl return without waiting for the stop, so the runner's result only says
// whether the request was accepted.
QStringList AppQuitCoordinator::stopArguments()
{
    return {QStringLiteral("--user"), QStringLiteral("--no-block"), QStringLiteral("stop"),
            AppIdentity::launchAgentLabel + QStringLiteral(".service")};
}

void AppQuitCoordinator::quitCompletely()
{
    if (!m_launchAgent || !m_runner) {
        quitNow();
        return;
    }
    // m_stopping is never reset: after the first request, later calls leave ending the program to
    // systemd or the fallback.
    if (m_stopping)
        return;
    m_stopping = true;
    // systemd's stop ends us with SIGTERM, which quits normally; the state is on disk before.
    if (m_saveFirst)
        m_saveFirst();
    // Also covers a service manager that never answers.
    m_fallback.start();
    // The runner may answer after the coordinator is gone; the guard makes that answer do nothing.
    QPointer<AppQuitCoordinator> self(this);
    m_runner(serviceManager(), stopArguments(), [self](bool ok) {
        if (!self)
            return;
        // On success nothing happens here: systemd's SIGTERM or the fallback timer ends the
        // program.
        if (!ok) {
            qCWarning(lcQuit, "Stopping the login service failed; quitting normally");
            self->quitNow();
        }
    });
}

void AppQuitCoordinator::quitNow()
{
    m_fallback.stop();
    if (m_quit)
        m_quit();
}
