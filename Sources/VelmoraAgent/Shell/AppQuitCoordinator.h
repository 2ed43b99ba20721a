// The one way to quit. Started normally, the program simply quits (the controller's stop()
// runs on the way out). Started by the login service (a systemd user unit), the unit is stopped
// instead, or systemd would start the program again; the user's last change is written first,
// nothing waits for systemd, and the program quits by itself when systemd does not end it.
#pragma once

#include "CommandRunner.h"
#include "Timings.h"

#include <QObject>
#include <QTimer>

#include <functional>

class AppQuitCoordinator : public QObject {
    Q_OBJECT
public:
    // launchAgent: started by the login service. saveFirst writes everything pending (the
    // controller's stop); quit ends the event loop (QCoreApplication::exit(0) by default: quit()
    // would first ask every window to close, and the main window only hides when asked).
    AppQuitCoordinator(bool launchAgent, std::function<void()> saveFirst, CommandRunner runner = defaultCommandRunner(),
                       std::function<void()> quit = {}, Timings timings = {}, QObject *parent = nullptr);

    void quitCompletely();

    // The command that stops the login service.
    static QString serviceManager() { return QStringLiteral("systemctl"); }
    static QStringList stopArguments();

private:
    void quitNow();

    bool m_launchAgent;
    std::function<void()> m_saveFirst;
    CommandRunner m_runner;
    std::function<void()> m_quit;
    QTimer m_fallback;
    bool m_stopping = false;
};
