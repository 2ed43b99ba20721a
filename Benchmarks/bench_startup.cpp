// Start-up of the built program under X (its own Xvfb, openbox, trayer and session bus), beside a
// bare Qt program with the same window and a tray icon, launched the same way:
//  - launch to the main window's first frame, from the program's own start-up marks (verbly built
//    with VERBLY_STARTUP_TIMESTAMPS) against the monotonic clock read here just before the launch;
//    the file cache is warm (one unmeasured launch of each case first);
//  - resident memory (VmRSS) five seconds after the launch.
// Cases: an empty state (the sign-in), and a signed-in account with 30 contacts and 2,000,
// 10,000 and 100,000 messages (the main view).
#include "SampleState.h"
#include "StateFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>

#include "BenchDesktop.h"

namespace {

using bench::Desktop;
using bench::waitFor;

constexpr int runs = 5;
constexpr qint64 rssDelayNs = 5'000'000'000;

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}


double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

long rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// The marks both programs print, in the order they come.
const QList<QByteArray> markNames{"main", "application", "state-loaded", "root-view", "launched", "first-paint"};

struct Result {
    double firstPaintMs = 0;
    double firstPaintCpuMs = 0;
    double rssMb = 0;
    QHash<QByteArray, double> marksMs; // medians, from the launch
    int measured = 0;
};

// One case: a program and the support folder it starts with (empty for none).
struct Case {
    const char *name;
    QString program;
    QString templateDir;
};

struct Run {
    bool ok = false;
    QHash<QByteArray, double> marksMs;
    double firstPaintCpuMs = 0;
    double rssMb = 0;
};

Run launch(const Case &c)
{
    QTemporaryDir home;
    QProcessEnvironment env = bench::homeEnvironment(home, QStringLiteral("http://127.0.0.1:9"));
    // Every run starts from the same files (a run writes its own at the end).
    if (!c.templateDir.isEmpty()) {
        const QString support = home.filePath(QStringLiteral("support"));
        QDir().mkpath(support);
        for (const QString &file : QDir(c.templateDir).entryList(QDir::Files))
            QFile::copy(QDir(c.templateDir).filePath(file), QDir(support).filePath(file));
        env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), support);
    }

    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setReadChannel(QProcess::StandardError);
    const qint64 launchedNs = monotonicNs();
    p.start(c.program, {});
    Run run;
    if (!p.waitForStarted(10000))
        return run;
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    while (!run.marksMs.contains("first-paint") && clock.elapsed() < 60000 && p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        pending += p.readAllStandardError();
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> fields = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            if (fields.size() != 4 || fields.at(0) != "verbly-startup")
                continue;
            run.marksMs.insert(fields.at(1), double(fields.at(2).toLongLong() - launchedNs) / 1e6);
            if (fields.at(1) == "first-paint")
                run.firstPaintCpuMs = double(fields.at(3).toLongLong()) / 1e6;
        }
    }
    run.ok = run.marksMs.contains("first-paint");
    if (run.ok) {
        const qint64 left = launchedNs + rssDelayNs - monotonicNs();
        if (left > 0)
            QThread::usleep(quint64(left / 1000));
        run.rssMb = double(rssKb(p.processId())) / 1024.0;
    }
    if (p.state() == QProcess::Running)
        ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    return run;
}

Result measure(const Case &c)
{
    launch(c); // warms the file cache
    QHash<QByteArray, QList<double>> marks;
    QList<double> rss;
    QList<double> cpu;
    for (int i = 0; i < runs; ++i) {
        const Run run = launch(c);
        if (!run.ok)
            continue;
        for (auto it = run.marksMs.cbegin(); it != run.marksMs.cend(); ++it)
            marks[it.key()].append(it.value());
        rss.append(run.rssMb);
        cpu.append(run.firstPaintCpuMs);
    }
    Result result;
    result.measured = int(rss.size());
    for (auto it = marks.cbegin(); it != marks.cend(); ++it)
        result.marksMs.insert(it.key(), median(it.value()));
    result.firstPaintMs = result.marksMs.value("first-paint");
    result.rssMb = median(rss);
    result.firstPaintCpuMs = median(cpu);
    return result;
}

// A support folder with a signed-in, set-up account and a generated state of that size.
bool prepareSignedIn(const QString &dir, int messages)
{
    const QString state = QDir(dir).filePath(QStringLiteral("state.json"));
    writeStateFile(state, SampleState::generated(messages));
    if (!QFile::exists(state))
        return false;
    QFile session(QDir(dir).filePath(QStringLiteral("session.json")));
    if (!session.open(QIODevice::WriteOnly))
        return false;
    // The token sits in the file as older versions kept it, so no keyring is needed.
    session.write("{\"token\":\"bench-token\",\"account\":{\"email\":\"bench@example.com\",\"name\":\"Bench\","
                  "\"repliesToday\":0,\"dailyLimit\":20},\"owner\":\"bench@example.com\",\"syncedAt\":0}");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // `bench_startup --write-states DIR` only writes the signed-in support folders (DIR/2000,
    // DIR/10000, DIR/100000), for profiling a start by hand.
    if (argc == 3 && qstrcmp(argv[1], "--write-states") == 0) {
        for (const int messages : {2000, 10000, 100000}) {
            const QString dir = QDir(QString::fromLocal8Bit(argv[2])).filePath(QString::number(messages));
            if (!QDir().mkpath(dir) || !prepareSignedIn(dir, messages)) {
                std::fprintf(stderr, "bench_startup: could not write %s\n", qUtf8Printable(dir));
                return 1;
            }
        }
        return 0;
    }
    Desktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "bench_startup: could not start Xvfb, a session bus, openbox and trayer\n");
        return 1;
    }
    QTemporaryDir emptyDir, small, large, huge;
    if (!prepareSignedIn(small.path(), 2000) || !prepareSignedIn(large.path(), 10000) ||
        !prepareSignedIn(huge.path(), 100000)) {
        std::fprintf(stderr, "bench_startup: could not write the states\n");
        return 1;
    }
    const QString verbly = QStringLiteral(VERBLY_BINARY_PATH);
    const Case bareCase{"bare Qt window + tray icon", QStringLiteral(BARE_SHELL_PATH), QString()};
    const Case cases[] = {
        {"verbly, empty state", verbly, emptyDir.path()},
        {"verbly, 30 contacts, 2,000 msgs", verbly, small.path()},
        {"verbly, 10,000 messages", verbly, large.path()},
        {"verbly, 100,000 messages", verbly, huge.path()},
    };
    // The goals: start at most 1.3 x bare (+ 150 ms for 100,000 messages); memory at most bare +
    // 20 MB (10,000 messages) and + 120 MB (100,000).
    const double timeAllowanceMs[] = {0, 0, 0, 150};
    const double rssAllowanceMb[] = {20, 20, 20, 120};

    const Result bare = measure(bareCase);
    if (bare.measured == 0) {
        std::fprintf(stderr, "bench_startup: the bare program never painted its window\n");
        return 1;
    }
    std::printf("startup (median of %d launches, warm file cache; launch to the main window's first frame, in wall "
                "and in processor time; VmRSS 5 s after launch)\n",
                runs);
    // The processor time the program used until its first frame, beside the wall time: on a busy
    // machine the wall time grows with the load, the processor time hardly.
    std::printf("  %-34s %9s %9s %11s %9s %8s %9s %10s\n", "", "paint ms", "x bare", "goal ms", "cpu ms", "x bare",
                "RSS MB", "goal MB");
    std::printf("  %-34s %9.1f %9.2f %11s %9.1f %8.2f %9.1f %10s\n", bareCase.name, bare.firstPaintMs, 1.0, "",
                bare.firstPaintCpuMs, 1.0, bare.rssMb, "");
    QList<std::pair<const char *, Result>> results;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Result r = measure(cases[i]);
        results.append({cases[i].name, r});
        if (r.measured == 0) {
            std::printf("  %-34s never painted its window\n", cases[i].name);
            continue;
        }
        const double goalMs = bare.firstPaintMs * 1.3 + timeAllowanceMs[i];
        const double goalMb = bare.rssMb + rssAllowanceMb[i];
        std::printf("  %-34s %9.1f %9.2f %8.1f %-2s %9.1f %8.2f %9.1f %7.1f %-2s\n", cases[i].name, r.firstPaintMs,
                    r.firstPaintMs / bare.firstPaintMs, goalMs, r.firstPaintMs <= goalMs ? "ok" : "--",
                    r.firstPaintCpuMs, bare.firstPaintCpuMs > 0 ? r.firstPaintCpuMs / bare.firstPaintCpuMs : 0,
                    r.rssMb, goalMb, r.rssMb <= goalMb ? "ok" : "--");
        std::fflush(stdout);
    }
    std::printf("  start-up marks (ms from the launch, medians)\n");
    auto marksRow = [](const char *name, const Result &r) {
        std::printf("    %-32s", name);
        for (const QByteArray &mark : markNames) {
            if (r.marksMs.contains(mark))
                std::printf("  %s %.1f", mark.constData(), r.marksMs.value(mark));
        }
        std::printf("\n");
    };
    marksRow(bareCase.name, bare);
    for (const auto &[name, r] : results)
        marksRow(name, r);
    return 0;
}
