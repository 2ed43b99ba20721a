// The desktop the window benchmarks run their programs on: Xvfb, openbox, trayer and a session
// bus, each awaited until it is up and ended by its pid; a program started on it with a home of
// its own, and a support folder signed in to the fake service.
#pragma once

#include "FakeService.h"
#include "StateFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace bench {

// Polls `ready` for up to `ms`, letting the event loop turn meanwhile.
inline bool waitFor(const std::function<bool()> &ready, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (ready())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return false;
}

// Runs a command to its end (at most 10 s) and returns its standard output, trimmed.
inline QString run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The resident memory of a process in MiB, as the system counts it (0 when it is gone).
inline double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// Starts `command` through sh with fd 3 going to a file, and returns what the program writes
// there (Xvfb's display number, the bus address) once it is there.
inline bool startReporting(const QString &command, const QString &file, QList<qint64> &pids, QString &report)
{
    qint64 pid = 0;
    if (!QProcess::startDetached(QStringLiteral("sh"), {QStringLiteral("-c"), command, file}, QString(), &pid))
        return false;
    pids.append(pid);
    return waitFor(
        [&] {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                return false;
            report = QString::fromUtf8(f.readAll()).trimmed();
            return !report.isEmpty();
        },
        20000);
}

// Xvfb, openbox, trayer and a session bus without service activation (as a desktop offers one,
// but nothing is started behind the programs' backs), each awaited until up and ended by its pid.
struct Desktop {
    QList<qint64> pids;
    QTemporaryDir dir;

    bool start()
    {
        QString display;
        if (!startReporting(QStringLiteral("exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp "
                                           "3>\"$0\" 2>/dev/null"),
                            dir.filePath(QStringLiteral("display")), pids, display))
            return false;
        qputenv("DISPLAY", (QStringLiteral(":") + display).toUtf8());

        const QString config = dir.filePath(QStringLiteral("bus.conf"));
        QFile conf(config);
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                   "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        conf.close();
        QString bus;
        if (!startReporting(QStringLiteral("exec dbus-daemon --nofork --config-file=\"$0.conf\" --print-address=3 "
                                           "3>\"$0\" 2>/dev/null"),
                            dir.filePath(QStringLiteral("bus")), pids, bus))
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.toUtf8());

        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}, QString(), &pid))
            return false;
        pids.append(pid);
        if (!waitFor([] { return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0; },
                     20000))
            return false;
        if (!QProcess::startDetached(QStringLiteral("trayer"),
                                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                      QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--height"),
                                      QStringLiteral("48")},
                                     QString(), &pid))
            return false;
        pids.append(pid);
        return waitFor([] { return std::system("xdotool search --classname '^panel$' >/dev/null 2>&1") == 0; }, 20000);
    }
    ~Desktop()
    {
        for (auto it = pids.crbegin(); it != pids.crend(); ++it)
            ::kill(pid_t(*it), SIGTERM);
    }
};

// The environment of a program on the desktop (not offscreen) with a home of its own (its runtime
// folder made), against a service.
inline QProcessEnvironment homeEnvironment(const QTemporaryDir &home, const QString &serviceUrl)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("VERBLY_API_URL"), serviceUrl);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return env;
}

// One program running on the desktop with a home of its own.
struct Program {
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    const char *name;
    QTemporaryDir home;
    QProcess process;
    QString window;

    Program(const char *caseName, const QString &program, const QString &supportDir, const QString &serviceUrl)
        : name(caseName)
    {
        QProcessEnvironment env = homeEnvironment(home, serviceUrl);
        if (!supportDir.isEmpty())
            env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), supportDir);
        else
            env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), home.filePath(QStringLiteral("support")));
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, {});
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(20000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }

    // The main window on screen, or empty; the tray icon's small window inside trayer does not
    // count.
    QString visibleWindow() const
    {
        const QStringList ids = bench::run(QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                     QString::number(process.processId()), QStringLiteral("--name"),
                                     QStringLiteral("^(Verbly|bare)$")})
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &id : ids) {
            const QString info = bench::run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
            const qsizetype at = info.indexOf(QLatin1String("Width:"));
            if (at >= 0 && info.mid(at + 6).section(QLatin1Char('\n'), 0, 0).trimmed().toInt() >= 400)
                return id;
        }
        return {};
    }

    bool showsItsWindow()
    {
        return waitFor([this] { return !(window = visibleWindow()).isEmpty(); }, 60000);
    }
};

// A support folder holding the state and a signed-in session of an account the fake service
// knows.
inline bool prepareSignedIn(const QString &dir, FakeService &service, const StoredState &state)
{
    const QString email = QStringLiteral("bench@example.com");
    const QString token = service.signIn(email, QStringLiteral("Bench"));
    writeStateFile(QDir(dir).filePath(QStringLiteral("state.json")), state);
    QFile session(QDir(dir).filePath(QStringLiteral("session.json")));
    if (!session.open(QIODevice::WriteOnly))
        return false;
    // The token sits in the file as older versions kept it, so no keyring is needed.
    session.write(QStringLiteral("{\"token\":\"%1\",\"account\":{\"email\":\"%2\",\"name\":\"Bench\","
                                 "\"repliesToday\":0,\"dailyLimit\":20},\"owner\":\"%2\",\"syncedAt\":0}")
                      .arg(token, email)
                      .toUtf8());
    return true;
}

} // namespace bench
