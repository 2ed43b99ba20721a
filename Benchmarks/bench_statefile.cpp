// State file speed: load and encode of generated states of 10,000 and 100,000 messages, compared
// with QJsonDocument on the same bytes, and the calling thread's cost of one StateStore::save.
#include "ModelJson.h"
#include "SampleState.h"
#include "StateStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The process's processor time in milliseconds, every thread of it (a long history is decoded on
// several): unlike the wall clock, it does not count the time other processes of a busy machine
// take from it.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The median of several runs, in milliseconds of wall time (and of this thread's processor time).
double medianMs(int runs, const std::function<void()> &work, double *cpuMs = nullptr) {
    std::vector<double> times;
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        const double cpuStart = processCpuMs();
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(processCpuMs() - cpuStart);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    if (cpuMs)
        *cpuMs = cpu[cpu.size() / 2];
    return times[times.size() / 2];
}

void report(const char *figure, int messages, double ms) {
    std::printf("state file, %d messages: %s %.3f ms\n", messages, figure, ms);
}

void run(int messages, const QString &folder) {
    const int runs = messages > 50000 ? 5 : 11;
    const StoredState state = SampleState::generated(messages, 30, 5000);
    const QByteArray bytes = encodeStoredState(state);
    std::printf("state file, %d messages: size %.1f MB\n", messages, double(bytes.size()) / 1e6);

    double encodeCpu = 0;
    double decodeCpu = 0;
    double qtParseCpu = 0;
    double qtWriteCpu = 0;
    const double encode = medianMs(runs, [&] {
        const QByteArray out = encodeStoredState(state);
        Q_UNUSED(out);
    }, &encodeCpu);
    const double decode = medianMs(runs, [&] {
        const auto read = decodeStoredState(bytes);
        if (!read.ok())
            qFatal("generated state does not decode");
    }, &decodeCpu);

    const QString path = folder + QStringLiteral("/state-%1.json").arg(messages);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the benchmark file");
    }
    const double load = medianMs(runs, [&] {
        StateStore store(path);
        const StoredState loaded = store.load();
        if (loaded.messages.size() != messages)
            qFatal("the file did not load");
    });

    QJsonDocument document;
    const double qtParse = medianMs(runs, [&] { document = QJsonDocument::fromJson(bytes); }, &qtParseCpu);
    if (!document.isObject())
        qFatal("QJsonDocument could not parse the file");
    const double qtWrite = medianMs(runs, [&] {
        const QByteArray out = document.toJson(QJsonDocument::Compact);
        Q_UNUSED(out);
    }, &qtWriteCpu);

    // The calling thread's part of a save: the worker encodes and writes in the background.
    StateStore store(folder + QStringLiteral("/saved-%1.json").arg(messages));
    StoredState changing = state;
    std::vector<double> saves;
    for (int i = 0; i < 21; ++i) {
        changing.speechLanguage = QString::number(i);
        QElapsedTimer timer;
        timer.start();
        store.save(changing);
        saves.push_back(double(timer.nsecsElapsed()) / 1e6);
        store.flush();
    }
    std::sort(saves.begin(), saves.end());
    // Saves in a burst while the worker is still writing: the waiting state is replaced.
    std::vector<double> burst;
    for (int i = 0; i < 21; ++i) {
        changing.speechLanguage = QStringLiteral("burst %1").arg(i);
        QElapsedTimer timer;
        timer.start();
        store.save(changing);
        burst.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double flushAfterBurst = medianMs(1, [&] { store.flush(); });
    std::sort(burst.begin(), burst.end());

    report("load (read + decode, RapidJSON)", messages, load);
    report("decode from memory (RapidJSON)", messages, decode);
    report("encode (RapidJSON)", messages, encode);
    report("QJsonDocument parse of the same bytes", messages, qtParse);
    report("QJsonDocument compact write", messages, qtWrite);
    std::printf(
        "state file, %d messages: decode is %.1fx faster than QJsonDocument parse, encode %.1fx faster "
        "than QJsonDocument write\n",
        messages, qtParse / decode, qtWrite / encode);
    std::printf("state file, %d messages: in processor time of the process (every thread), decode %.3f ms against %.3f ms "
                "(%.1fx), encode %.3f ms against %.3f ms (%.1fx)\n",
                messages, decodeCpu, qtParseCpu, qtParseCpu / decodeCpu, encodeCpu, qtWriteCpu,
                qtWriteCpu / encodeCpu);
    report("save() on the calling thread, median", messages, saves[saves.size() / 2]);
    report("save() on the calling thread, worst", messages, saves.back());
    report("save() during a burst, worst", messages, burst.back());
    report("flush() after the burst (newest state written)", messages, flushAfterBurst);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid())
        qFatal("no temporary folder");
    run(10000, folder.path());
    run(100000, folder.path());
    return 0;
}
