// The desktop the window benchmarks run their programs on: Xvfb, openbox, trayer and a session
// bus, each awaited until it is up and ended by its pid.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <functional>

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

} // namespace bench
