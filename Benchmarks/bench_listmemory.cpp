// The memory of the built program while a long conversation is paged back the way a person
// does it: the program on a display of its own (Xvfb, openbox, trayer and a session bus), signed
// in to a fake service in this process, with one Japanese contact of 50,000 messages (readings
// on, the words' glosses stored) open in its window, paged back by clicks on the message list's
// scroll bar track (xdotool, 1,000 clicks 8 ms apart at a time, 12 times in a row). The
// program's resident memory is read after every 1,000 clicks, and once it has handled them all.
#include "SampleState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

#include "BenchDesktop.h"

namespace {

using bench::residentMiB;
using bench::run;
using bench::waitFor;

constexpr int messageCount = 50000;
constexpr int clicksPerStep = 1000;
constexpr int steps = 12;

// Processor time of a process so far, in clock ticks.
long long cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : 0;
}

// Waits (turning the event loop, which serves the program's requests) until the program has
// spent no processor time for a whole second, at most `ms`.
bool settles(qint64 pid, int ms)
{
    long long last = cpuTicks(pid);
    QElapsedTimer quiet;
    quiet.start();
    return waitFor(
        [&] {
            const long long now = cpuTicks(pid);
            if (now > last + 1) {
                last = now;
                quiet.restart();
            }
            return quiet.elapsed() >= 1000;
        },
        ms);
}

// Runs xdotool to its end while this process keeps serving the program.
bool xdotool(const QStringList &arguments, int ms = 120000)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), arguments);
    if (!waitFor([&p] { return p.state() == QProcess::NotRunning; }, ms)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// x, y, width, height of a window in root coordinates.
QList<int> geometry(const QString &window)
{
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    QList<int> values;
    for (const char *key : {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"}) {
        const qsizetype at = info.indexOf(QLatin1String(key));
        values.append(at < 0 ? -1
                             : info.mid(at + qsizetype(qstrlen(key))).section(QLatin1Char('\n'), 0, 0).trimmed().toInt());
    }
    return values;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::Desktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "bench_listmemory: could not start Xvfb, a session bus, openbox and trayer\n");
        return 1;
    }
    FakeService service;
    QTemporaryDir support;
    if (!bench::prepareSignedIn(support.path(), service, SampleState::japaneseConversation(messageCount))) {
        std::fprintf(stderr, "bench_listmemory: could not write the state\n");
        return 1;
    }
    bench::Program verbly("verbly", QStringLiteral(VERBLY_BINARY_PATH), support.path(), service.url().toString());
    const qint64 pid = verbly.process.processId();
    if (!verbly.showsItsWindow()) {
        std::fprintf(stderr, "bench_listmemory: the program never showed its window\n");
        return 1;
    }
    // A window of a usual size; the contact's conversation is the one open (the only one).
    xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), verbly.window, QStringLiteral("1000"),
             QStringLiteral("700")});
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), verbly.window});
    // Opening, the first synchronisation (the whole state uploaded) and the read mark's upload.
    if (!settles(pid, 180000)) {
        std::fprintf(stderr, "bench_listmemory: the program kept busy after opening the conversation\n");
        return 1;
    }
    // The scroll bar of the list runs down the window's right edge, below the header: a point on
    // its track just below its upper arrow stays above the handle all the way back.
    const QList<int> window = geometry(verbly.window);
    if (window.contains(-1)) {
        std::fprintf(stderr, "bench_listmemory: no geometry for the window\n");
        return 1;
    }
    const QString x = QString::number(window.at(0) + window.at(2) - 6);
    const QString y = QString::number(window.at(1) + 130);
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), x, y});
    settles(pid, 10000);

    // Read as soon as each 1,000 clicks are sent, the next ones following at once; and once more
    // when the program has handled them all.
    const double before = residentMiB(pid);
    QList<double> growth;
    QElapsedTimer paging;
    paging.start();
    for (int step = 1; step <= steps; ++step) {
        if (!xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(clicksPerStep),
                      QStringLiteral("--delay"), QStringLiteral("8"), QStringLiteral("1")},
                     600000)) {
            std::fprintf(stderr, "bench_listmemory: xdotool failed at %d clicks\n", step * clicksPerStep);
            return 1;
        }
        growth.append(residentMiB(pid) - before);
    }
    const double sent = double(paging.elapsed()) / 1000.0;
    const bool handled = settles(pid, 900000);
    const double settled = residentMiB(pid) - before;
    const double seconds = double(paging.elapsed()) / 1000.0;
    QStringList all;
    for (int i = 0; i < growth.size(); ++i)
        all.append(QStringLiteral("%1k %2").arg(i + 1).arg(growth.at(i), 0, 'f', 1));
    std::printf("built program under X, 50,000 Japanese messages (readings on, glosses stored) paged back by clicks on "
                "the scroll bar track, resident memory growth after 1,000 pages %.1f MiB, after 6,000 %.1f MiB, after "
                "12,000 %.1f MiB, once every click is handled %.1f MiB (from %.1f MiB; clicks sent in %.0f s, handled "
                "in %.0f s%s; goal after 12,000 < 64 MiB)\n",
                growth.value(0), growth.value(5), growth.value(11), settled, before, sent, seconds,
                handled ? "" : ", still busy at the end");
    std::printf("  every 1,000 pages, MiB: %s\n", qPrintable(all.join(QStringLiteral(", "))));
    return 0;
}
