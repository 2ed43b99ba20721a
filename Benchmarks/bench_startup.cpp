// Start-up of the built program under X (its own Xvfb, openbox and trayer): the median time from
// launch to the main window mapped and the resident memory two seconds later, with an empty state
// and with a 10,000-message state, beside a bare Qt program with the same window and a tray icon.
#include "SampleState.h"
#include "StateFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr int runs = 7;

bool waitFor(const std::function<bool()> &ready, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (ready())
            return true;
        QThread::msleep(5);
    }
    return false;
}

QString output(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Xvfb, openbox and trayer, each awaited until up and ended by its pid.
struct Display {
    QList<qint64> pids;
    QTemporaryDir dir;

    bool start()
    {
        const QString file = dir.filePath(QStringLiteral("display"));
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("sh"),
                                     {QStringLiteral("-c"),
                                      QStringLiteral("exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp "
                                                     "3>\"$0\" 2>/dev/null"),
                                      file},
                                     QString(), &pid))
            return false;
        pids.append(pid);
        QString display;
        if (!waitFor(
                [&] {
                    QFile f(file);
                    if (!f.open(QIODevice::ReadOnly))
                        return false;
                    display = QString::fromUtf8(f.readAll()).trimmed();
                    return !display.isEmpty();
                },
                20000))
            return false;
        qputenv("DISPLAY", (QStringLiteral(":") + display).toUtf8());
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
    ~Display()
    {
        for (auto it = pids.crbegin(); it != pids.crend(); ++it)
            ::kill(pid_t(*it), SIGTERM);
    }
};

struct Result {
    double medianMs = 0;
    double rssMb = 0;
};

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

// Launches the program `runs` times; each run ends with SIGTERM once measured.
Result measure(const QString &program, const QString &title, const QString &supportDir)
{
    QList<double> times;
    QList<double> rss;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("VERBLY_API_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        if (!supportDir.isEmpty())
            env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), supportDir);
        if (!supportDir.isEmpty()) {
            // Every run starts from the same state (a run writes its own at the end).
            const QDir support(supportDir);
            QFile::remove(support.filePath(QStringLiteral("state.json")));
            QFile::copy(support.filePath(QStringLiteral("state.json.orig")), support.filePath(QStringLiteral("state.json")));
        }
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        p.start(program, {});
        if (!p.waitForStarted(10000))
            return {};
        const QString pid = QString::number(p.processId());
        const bool mapped = waitFor(
            [&] {
                return !output(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid,
                                QStringLiteral("--name"), title})
                            .isEmpty();
            },
            60000);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (mapped) {
            times.append(ms);
            QThread::msleep(2000);
            rss.append(double(rssKb(p.processId())) / 1024.0);
        }
        ::kill(pid_t(p.processId()), SIGTERM);
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    return {median(times), median(rss)};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Display display;
    if (!display.start()) {
        std::fprintf(stderr, "bench_startup: could not start Xvfb, openbox and trayer\n");
        return 1;
    }
    QTemporaryDir empty;
    QTemporaryDir large;
    const QString largeState = large.filePath(QStringLiteral("state.json"));
    writeStateFile(largeState, SampleState::generated(10000));
    QFile::copy(largeState, large.filePath(QStringLiteral("state.json.orig")));
    if (!QFile::exists(largeState)) {
        std::fprintf(stderr, "bench_startup: no 10,000-message state\n");
        return 1;
    }

    const Result bare = measure(QStringLiteral(BARE_SHELL_PATH), QStringLiteral("^bare$"), QString());
    const Result emptyRun = measure(QStringLiteral(VERBLY_BINARY_PATH), QStringLiteral("^Verbly$"), empty.path());
    const Result largeRun = measure(QStringLiteral(VERBLY_BINARY_PATH), QStringLiteral("^Verbly$"), large.path());

    std::printf("startup (median of %d, launch to window mapped; RSS 2 s later)\n", runs);
    std::printf("  %-28s %9s %9s %9s\n", "", "time ms", "x bare", "RSS MB");
    auto row = [&](const char *name, const Result &r) {
        std::printf("  %-28s %9.1f %9.2f %9.1f\n", name, r.medianMs, bare.medianMs > 0 ? r.medianMs / bare.medianMs : 0,
                    r.rssMb);
    };
    row("bare Qt window + tray icon", bare);
    row("verbly, empty state", emptyRun);
    row("verbly, 10,000 messages", largeRun);
    std::printf("  goals: at most 1.30 x bare; RSS at most %.1f MB (bare + 20)\n", bare.rssMb + 20);
    return 0;
}
