// The built program idling with its window hidden and its icon in the tray, beside a bare Qt
// program with a tray icon, over the same 60 s on one display of their own (Xvfb, openbox,
// trayer and a session bus):
//  - wake-ups: the voluntary context switches of the main thread (/proc/<pid>/status), which
//    sleeps in the event loop between events; the other threads of each program apart;
//  - processor time: utime + stime of the whole process (/proc/<pid>/stat).
// Cases: the program signed out (the sign-in view), and signed in with 2,000 messages against a
// local fake service in this process.
#include "FakeService.h"
#include "SampleState.h"
#include "StateFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

#include "BenchDesktop.h"

namespace {

using bench::Desktop;
using bench::run;
using bench::waitFor;

constexpr int settleMs = 5000;
constexpr int measuredMs = 60000;

void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// What a process has spent so far.
struct Usage {
    long long mainSwitches = 0;              // voluntary context switches of the main thread
    QHash<QString, long long> otherSwitches; // of each of its other threads
    double cpuMs = 0;                        // user + system time of the whole process
};

// The other threads' switches since before: a thread that started since counts from zero, one
// that ended is left out.
long long otherSwitchesSince(const Usage &before, const Usage &after)
{
    long long sum = 0;
    for (auto it = after.otherSwitches.cbegin(); it != after.otherSwitches.cend(); ++it)
        sum += it.value() - before.otherSwitches.value(it.key(), 0);
    return sum;
}

long long voluntarySwitches(const QString &statusPath)
{
    QFile f(statusPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(24).trimmed().toLongLong();
    }
    return 0;
}

Usage usage(qint64 pid)
{
    Usage u;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    u.mainSwitches = voluntarySwitches(proc + QStringLiteral("/status"));
    for (const QString &task : QDir(proc + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task.toLongLong() != pid)
            u.otherSwitches.insert(task, voluntarySwitches(proc + QStringLiteral("/task/") + task + QStringLiteral("/status")));
    }
    QFile stat(proc + QStringLiteral("/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // The fields after the name (which may hold spaces): state is the 3rd, utime the 14th.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            u.cpuMs = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000.0 /
                      double(sysconf(_SC_CLK_TCK));
    }
    return u;
}

// One program running on the desktop, with what it had spent when the measure began.
struct Program : bench::Program {
    using bench::Program::Program;
    Usage before;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Desktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "bench_idle: could not start Xvfb, a session bus, openbox and trayer\n");
        return 1;
    }
    FakeService service;
    QTemporaryDir signedIn;
    if (!bench::prepareSignedIn(signedIn.path(), service, SampleState::generated(2000))) {
        std::fprintf(stderr, "bench_idle: could not write the state\n");
        return 1;
    }
    const QString verbly = QStringLiteral(VERBLY_BINARY_PATH);
    std::vector<std::unique_ptr<Program>> programs;
    programs.push_back(std::make_unique<Program>("bare Qt window + tray icon", QStringLiteral(BARE_SHELL_PATH),
                                                 QString(), QString()));
    programs.push_back(
        std::make_unique<Program>("verbly, signed out", verbly, QString(), QStringLiteral("http://127.0.0.1:9")));
    programs.push_back(std::make_unique<Program>("verbly, signed in, 2,000 msgs", verbly, signedIn.path(),
                                                 service.url().toString()));
    for (auto &p : programs) {
        if (!p->showsItsWindow()) {
            std::fprintf(stderr, "bench_idle: %s never showed its window\n", p->name);
            return 1;
        }
    }
    // Hidden as a person hides them: the program by its own Ctrl+W, the bare one by the window
    // manager's unmapping.
    for (auto &p : programs) {
        if (p->process.program() == verbly) {
            run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), p->window});
            run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+w")});
        } else {
            run(QStringLiteral("xdotool"), {QStringLiteral("windowunmap"), QStringLiteral("--sync"), p->window});
        }
        if (!waitFor([&p] { return p->visibleWindow().isEmpty(); }, 10000)) {
            std::fprintf(stderr, "bench_idle: %s kept its window on screen (%s, then %s)\n", p->name,
                         qPrintable(p->window), qPrintable(p->visibleWindow()));
            return 1;
        }
    }
    idle(settleMs);
    for (auto &p : programs)
        p->before = usage(p->process.processId());
    idle(measuredMs);

    std::printf("idle with the window hidden and the icon in the tray (the same %d s for all, after %d s of rest)\n",
                measuredMs / 1000, settleMs / 1000);
    std::printf("  %-34s %16s %20s %12s\n", "", "wake-ups / min", "other threads / min", "cpu ms / min");
    const double minutes = measuredMs / 60000.0;
    for (auto &p : programs) {
        const Usage after = usage(p->process.processId());
        std::printf("  %-34s %16.1f %20.1f %12.1f\n", p->name,
                    double(after.mainSwitches - p->before.mainSwitches) / minutes,
                    double(otherSwitchesSince(p->before, after)) / minutes,
                    (after.cpuMs - p->before.cpuMs) / minutes);
    }
    return 0;
}
