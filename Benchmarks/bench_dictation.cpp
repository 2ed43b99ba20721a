// Dictation: decoding time per second of audio through our recognizer against pocketsphinx called
// directly, the longest GUI-thread stall from start() until the first words (the first model load
// included), and the GUI thread's CPU time per second of audio while the user speaks.
#include "Dictation/Dictation.h"
#include "Dictation/DictationModule.h"
#include "Dictation/Module/PocketSphinxRecognizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

using Samples = std::vector<qint16>;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
    const char *name;
    Samples samples;
    double seconds() const { return double(samples.size()) / 16000.0; }
};

Samples samples16k(QByteArray bytes) {
    int rate = 16000;
    if (bytes.startsWith("RIFF") && bytes.size() > 44) {
        rate = qFromLittleEndian<qint32>(bytes.constData() + 24);
        bytes = bytes.mid(44);
    }
    const auto *in = reinterpret_cast<const qint16 *>(bytes.constData());
    const qsizetype count = bytes.size() / 2;
    if (rate == 16000)
        return Samples(in, in + count);
    Samples out;
    const double step = double(rate) / 16000.0;
    for (qsizetype i = 0; double(i) * step < double(count - 1); ++i) {
        const double at = double(i) * step;
        const qsizetype k = qsizetype(at);
        out.push_back(qint16(in[k] + (in[k + 1] - in[k]) * (at - double(k))));
    }
    return out;
}

QList<Sample> loadSamples(const QTemporaryDir &scratch) {
    QList<Sample> samples;
    QFile goForward(QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw"));
    if (goForward.open(QIODevice::ReadOnly))
        samples.append({"goforward.raw", samples16k(goForward.readAll())});
    const QString wav = scratch.filePath(QStringLiteral("numbers.wav"));
    if (QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                                        QStringLiteral("130"), QStringLiteral("-w"), wav,
                                                        QStringLiteral("one two three four five")}) == 0) {
        QFile file(wav);
        if (file.open(QIODevice::ReadOnly))
            samples.append({"espeak one..five", samples16k(file.readAll())});
    }
    return samples;
}

double directDecodeSeconds(ps_decoder_t *decoder, const Samples &samples) {
    const auto start = Clock::now();
    ps_start_utt(decoder);
    for (std::size_t at = 0; at < samples.size(); at += 2048)
        ps_process_raw(decoder, samples.data() + at, std::min<std::size_t>(2048, samples.size() - at), FALSE, FALSE);
    ps_end_utt(decoder);
    (void)ps_get_hyp(decoder, nullptr);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the event loop until the condition holds, looking ten times a second.
void waitUntil(const std::function<bool()> &condition, int pollMs = 100) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    poll.start(pollMs);
    if (!condition())
        loop.exec();
}

// Runs the event loop until a final result of the round arrives.
void awaitFinal(PocketSphinxRecognizer &recognizer, qint64 round) {
    bool done = false;
    const auto connection = QObject::connect(&recognizer, &SpeechRecognizer::resultReady, [&](const SpeechResult &r) {
        if (r.round == round && r.isFinal)
            done = true;
    });
    QEventLoop loop;
    const auto quit = QObject::connect(&recognizer, &SpeechRecognizer::resultReady, &loop, [&] {
        if (done)
            loop.quit();
    });
    if (!done)
        loop.exec();
    QObject::disconnect(quit);
    QObject::disconnect(connection);
}

double recognizerDecodeSeconds(PocketSphinxRecognizer &recognizer, const SpeechModel &model, qint64 &round,
                               const Samples &samples) {
    const auto start = Clock::now();
    recognizer.startRound(++round, model);
    recognizer.audioConsumer()->consume(samples.data(), qsizetype(samples.size()));
    recognizer.endAudio();
    // A second, empty round settles after everything before it, also audio left over when the
    // first utterance ended early at a pause.
    recognizer.startRound(++round, model);
    recognizer.endAudio();
    awaitFinal(recognizer, round);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A microphone that plays a sample in real time from a thread of its own, for machines without a
// sound server; it hands levels to the GUI thread as the real one does.
class PlayingSource final : public AudioSource {
public:
    explicit PlayingSource(Samples samples) : m_samples(std::move(samples)) {}
    ~PlayingSource() override { stop(); }
    bool hasInputDevice() const override { return true; }
    bool start(std::shared_ptr<AudioConsumer> consumer, QString *) override {
        m_stop = false;
        m_finished = false;
        m_running = true;
        auto mailbox = std::make_shared<LevelMailbox>();
        mailbox->setInterval(levelInterval());
        m_thread = std::thread([this, consumer, mailbox] {
            auto next = Clock::now();
            for (std::size_t at = 0; at < m_samples.size() && !m_stop; at += 1024) {
                const qsizetype count = qsizetype(std::min<std::size_t>(1024, m_samples.size() - at));
                consumer->consume(m_samples.data() + at, count);
                if (mailbox->offer(audioLevel(m_samples.data() + at, count), Clock::now()))
                    QMetaObject::invokeMethod(
                        this,
                        [this, mailbox] {
                            if (const std::optional<float> level = mailbox->take())
                                emit levelHeard(*level);
                        },
                        Qt::QueuedConnection);
                next += std::chrono::microseconds(1024 * 1000000 / 16000);
                std::this_thread::sleep_until(next);
            }
            m_finished = true;
            if (m_whenFinished)
                QMetaObject::invokeMethod(this, m_whenFinished, Qt::QueuedConnection);
        });
        return true;
    }
    void stop() override {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_running = false;
    }
    bool isRunning() const override { return m_running; }
    bool finished() const { return m_finished; }
    // Called on the GUI thread once the sample has been played (set before start()).
    void setWhenFinished(std::function<void()> callback) { m_whenFinished = std::move(callback); }

private:
    Samples m_samples;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::function<void()> m_whenFinished;
    bool m_running = false;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// How often this thread went to sleep and was woken again.
long threadWakeUps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QTemporaryDir scratch;
    const QList<Sample> samples = loadSamples(scratch);
    const QList<SpeechModel> models = SpeechLocales::installedModels(SpeechLocales::defaultModelRoot());
    if (models.isEmpty() || samples.isEmpty()) {
        std::printf("dictation: no English model or no samples; nothing measured\n");
        return 0;
    }
    const SpeechModel model = models.first();

    // The dictation module as the program loads it: how long until dictation is available, and
    // the longest the GUI thread is held up meanwhile (the mapping happens on a worker thread, the
    // backend with its device watch is made on the GUI thread). This benchmark links Qt Multimedia
    // already, so the program waits longer for the mapping; its GUI thread does the same work.
    {
        DictationModule module(DictationModule::defaultPath());
        double longest = 0;
        auto lastTurn = Clock::now();
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            longest = std::max(longest, std::chrono::duration<double>(now - lastTurn).count());
            lastTurn = now;
        });
        ticker.start(1);
        QEventLoop loaded;
        QObject::connect(&module, &DictationModule::stateChanged, &loaded, &QEventLoop::quit);
        const auto startedAt = Clock::now();
        lastTurn = startedAt;
        module.load();
        loaded.exec();
        const double wait = std::chrono::duration<double>(Clock::now() - startedAt).count();
        // The ticker's next turn shows how long the backend's arrival held the GUI thread.
        QEventLoop after;
        QTimer::singleShot(20, &after, &QEventLoop::quit);
        after.exec();
        std::printf("dictation module: %s after %.1f ms, longest GUI stall meanwhile %.2f ms (goal < 16 ms)\n",
                    module.state() == DictationModule::State::loaded ? "available" : "UNAVAILABLE", wait * 1000,
                    longest * 1000);
    }

    // Decoding time per second of audio, best of five.
    err_set_logfp(nullptr);
    const QByteArray hmm = model.acousticModel.toLocal8Bit(), lm = model.languageModel.toLocal8Bit(),
                     dict = model.dictionary.toLocal8Bit();
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), nullptr);
    ps_decoder_t *decoder = ps_init(config);
    PocketSphinxRecognizer recognizer;
    qint64 round = 0;
    recognizerDecodeSeconds(recognizer, model, round, Samples(1600, 0)); // loads the model
    for (const Sample &sample : samples) {
        double direct = 1e9, ours = 1e9;
        for (int i = 0; i < 5; ++i) {
            direct = std::min(direct, directDecodeSeconds(decoder, sample.samples));
            ours = std::min(ours, recognizerDecodeSeconds(recognizer, model, round, sample.samples));
        }
        std::printf("dictation decode %-18s %.3f s audio: ours %.1f ms per s of audio, pocketsphinx directly %.1f ms "
                    "per s (ratio %.2f, goal <= 1.10; real time factor %.3f)\n",
                    sample.name, sample.seconds(), ours * 1000 / sample.seconds(), direct * 1000 / sample.seconds(),
                    ours / direct, ours / sample.seconds());
    }
    ps_free(decoder);
    cmd_ln_free_r(config);

    // GUI-thread stalls from start() until the first words, the first model load included, and
    // the GUI thread's CPU time per second of audio, with a fresh dictation speaking the longest
    // sample in real time.
    const Sample &speech = samples.first().seconds() > samples.last().seconds() ? samples.first() : samples.last();
    Samples padded(8000, 0);
    padded.insert(padded.end(), speech.samples.begin(), speech.samples.end());
    padded.insert(padded.end(), 8000, 0);
    auto source = std::make_unique<PlayingSource>(padded);
    PlayingSource *playing = source.get();
    Dictation dictation(std::make_unique<PocketSphinxRecognizer>(), std::move(source),
                        Dictation::Environment{std::nullopt, models});
    bool heard = false;
    QObject::connect(&dictation, &Dictation::textChanged, [&](const QString &text) { heard = heard || !text.isEmpty(); });

    double longestStall = 0;
    auto lastTurn = Clock::now();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longestStall = std::max(longestStall, std::chrono::duration<double>(now - lastTurn).count());
        lastTurn = now;
    });
    ticker.start(1);
    const auto startedAt = Clock::now();
    lastTurn = startedAt;
    dictation.start(QStringLiteral("English"));
    longestStall = std::chrono::duration<double>(Clock::now() - startedAt).count();
    waitUntil([&] { return heard; });
    const double firstWords = std::chrono::duration<double>(Clock::now() - startedAt).count();
    const double stallUntilListening = longestStall;
    ticker.stop();
    QString delivered;
    bool done = false;
    dictation.finish([&](const QString &text) {
        delivered = text;
        done = true;
    });
    waitUntil([&] { return done; });

    // The GUI thread's CPU time over a whole dictation of the same audio played again in real
    // time, with the model loaded, from start() until the text is delivered after the audio
    // ends, per second of audio; the waits end on those events themselves, so that they add no
    // wake-ups of their own beyond one each.
    QString secondText;
    bool secondDone = false;
    QEventLoop played;
    playing->setWhenFinished([&] { played.quit(); });
    const double cpuBefore = threadCpuSeconds();
    const long wakeUpsBefore = threadWakeUps();
    dictation.start(QStringLiteral("English"));
    if (!playing->finished())
        played.exec();
    QEventLoop settled;
    dictation.finish([&](const QString &text) {
        secondText = text;
        secondDone = true;
        settled.quit();
    });
    if (!secondDone)
        settled.exec();
    const double guiCpu = threadCpuSeconds() - cpuBefore;
    const long wakeUps = threadWakeUps() - wakeUpsBefore;
    const double audioSeconds = double(padded.size()) / 16000.0;

    std::printf("dictation GUI stall from start() until listening (first model load included): longest %.2f ms "
                "(goal < 16 ms; first words after %.0f ms)\n",
                stallUntilListening * 1000, firstWords * 1000);
    std::printf("dictation GUI thread CPU per second of audio: %.2f ms (goal < 2 ms; over %.2f s of audio; heard \"%s\", "
                "then \"%s\")\n",
                guiCpu * 1000 / audioSeconds, audioSeconds, qPrintable(delivered), qPrintable(secondText));
    std::printf("dictation GUI thread wake-ups per second of audio: %.1f\n", double(wakeUps) / audioSeconds);
    return 0;
}
