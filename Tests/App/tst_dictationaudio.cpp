// The real path: speech played into the virtual microphone of scripts/test's PulseAudio reaches the
// dictation module's pocketsphinx recognizer whole and in order, comes back through the dictation
// as text, and moves the level bars. What pocketsphinx makes of a sound is its own business: the
// words delivered are compared with pocketsphinx's own reading of the very samples that reached
// the recognizer, never with the words that were spoken, so that neither its accuracy nor the
// machine's load decides the outcome. Skips when no virtual microphone is reachable, except under
// CI=true, where the test run provides one and its absence fails.
#include "Dictation/Dictation.h"
#include "Dictation/DictationModule.h"
#include "Timings.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "AppTestMain.h"

namespace {

using Samples = std::vector<qint16>;

constexpr qsizetype sampleRate = 16000;
constexpr qsizetype bytesPerSecond = 2 * sampleRate;

const QString goForward = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");

bool run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// 16 kHz mono samples of a raw file or of a 16-bit mono WAV file at any rate (linearly resampled).
Samples samples16k(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    int rate = sampleRate;
    if (bytes.startsWith("RIFF") && bytes.size() > 44) {
        rate = qFromLittleEndian<qint32>(bytes.constData() + 24);
        bytes = bytes.mid(44);
    }
    const auto *in = reinterpret_cast<const qint16 *>(bytes.constData());
    const qsizetype count = bytes.size() / 2;
    if (rate == sampleRate || count == 0)
        return Samples(in, in + count);
    const double step = double(rate) / double(sampleRate);
    Samples out;
    for (qsizetype i = 0; double(i) * step < double(count - 1); ++i) {
        const double at = double(i) * step;
        const qsizetype k = qsizetype(at);
        out.push_back(qint16(in[k] + (in[k + 1] - in[k]) * (at - double(k))));
    }
    return out;
}

bool onCi() {
    return qEnvironmentVariable("CI") == QStringLiteral("true");
}

// Everything the microphone hands the recognizer, in the order it comes, passed on unchanged; and
// how much of it had come when the dictation told the recognizer that the audio had ended (what
// comes later is never decoded).
class Tap final : public AudioConsumer {
public:
    void consume(const qint16 *samples, qsizetype count) override {
        const std::lock_guard lock(m_mutex);
        m_heard.insert(m_heard.end(), samples, samples + count);
        if (m_next)
            m_next->consume(samples, count);
    }

    void passTo(std::shared_ptr<AudioConsumer> next) {
        const std::lock_guard lock(m_mutex);
        m_next = std::move(next);
    }

    // Runs end, which tells the recognizer that the audio has ended, with no sample passing
    // meanwhile, and marks the place.
    void markEnd(const std::function<void()> &end) {
        const std::lock_guard lock(m_mutex);
        m_endedAt = qsizetype(m_heard.size());
        end();
    }

    [[nodiscard]] qsizetype size() const {
        const std::lock_guard lock(m_mutex);
        return qsizetype(m_heard.size());
    }

    // What had come when the audio ended; nothing before that.
    [[nodiscard]] Samples beforeEnd() const {
        const std::lock_guard lock(m_mutex);
        if (m_endedAt < 0)
            return {};
        return Samples(m_heard.begin(), m_heard.begin() + m_endedAt);
    }

private:
    mutable std::mutex m_mutex;
    Samples m_heard;
    qsizetype m_endedAt = -1;
    std::shared_ptr<AudioConsumer> m_next;
};

// The module's recognizer as the program makes it, with the tap at its door.
class TappedRecognizer final : public SpeechRecognizer {
public:
    TappedRecognizer(std::unique_ptr<SpeechRecognizer> recognizer, std::shared_ptr<Tap> tap)
        : m_recognizer(std::move(recognizer)), m_tap(std::move(tap)) {
        connect(m_recognizer.get(), &SpeechRecognizer::resultReady, this, &SpeechRecognizer::resultReady);
    }

    void startRound(qint64 round, const SpeechModel &model) override {
        m_recognizer->setPartialInterval(partialInterval());
        m_recognizer->startRound(round, model);
    }
    void endAudio() override {
        m_tap->markEnd([this] { m_recognizer->endAudio(); });
    }
    void cancel() override { m_recognizer->cancel(); }
    std::shared_ptr<AudioConsumer> audioConsumer() override {
        std::shared_ptr<AudioConsumer> consumer = m_recognizer->audioConsumer();
        if (!consumer)
            return nullptr;
        m_tap->passTo(std::move(consumer));
        return m_tap;
    }

private:
    std::unique_ptr<SpeechRecognizer> m_recognizer;
    std::shared_ptr<Tap> m_tap;
};

// Where a played sound lies in what was heard, how much of its end is missing there, and how far
// what was heard there strays from it: the energy of the difference over the energy of the sound
// (0 when it came through unchanged; about 1 or more when something else is there).
struct Placement {
    qsizetype offset = -1; // -1: the sound's start is nowhere to be found
    qsizetype missing = 0;
    double stray = 1;
};

Placement place(const Samples &heard, const Samples &sound) {
    // The start is found from the first loud sample of each, then by correlation over the next
    // quarter second a little to either side, for a sound server that smooths or shifts.
    constexpr int loud = 2000;
    constexpr qsizetype window = sampleRate / 4;
    constexpr qsizetype reach = sampleRate / 50;
    const auto isLoud = [](qint16 sample) { return std::abs(int(sample)) >= loud; };
    const auto soundOnset = std::find_if(sound.begin(), sound.end(), isLoud);
    const auto heardOnset = std::find_if(heard.begin(), heard.end(), isLoud);
    if (soundOnset == sound.end() || heardOnset == heard.end())
        return {};
    const qsizetype onset = soundOnset - sound.begin();
    const qsizetype windowEnd = std::min(onset + window, qsizetype(sound.size()));
    Placement best;
    double bestScore = 0;
    for (qsizetype shift = -reach; shift <= reach; ++shift) {
        const qsizetype offset = (heardOnset - heard.begin()) - onset + shift;
        if (offset < 0 || offset + windowEnd > qsizetype(heard.size()))
            continue;
        double score = 0;
        for (qsizetype i = onset; i < windowEnd; ++i)
            score += double(sound[i]) * double(heard[offset + i]);
        if (score > bestScore) {
            bestScore = score;
            best.offset = offset;
        }
    }
    if (best.offset < 0)
        return best;
    const qsizetype present = std::min(qsizetype(sound.size()), qsizetype(heard.size()) - best.offset);
    best.missing = qsizetype(sound.size()) - present;
    double difference = 0;
    double energy = 0;
    for (qsizetype i = 0; i < present; ++i) {
        const double gap = double(heard[best.offset + i]) - double(sound[i]);
        difference += gap * gap;
        energy += double(sound[i]) * double(sound[i]);
    }
    best.stray = difference / std::max(energy, 1.0);
    return best;
}

// pocketsphinx's own reading of samples, with the model and the settings of the dictation module,
// fed as the module feeds it: 2048 samples at a time, an utterance ending where the engine's voice
// detector hears speech turn into silence and the next one starting with the rest, the texts of
// the utterances joined as the dictation joins its rounds.
QString engineReading(const SpeechModel &model, const Samples &samples) {
    constexpr std::size_t chunk = 2048;
    const QByteArray hmm = model.acousticModel.toLocal8Bit();
    const QByteArray lm = model.languageModel.toLocal8Bit();
    const QByteArray dict = model.dictionary.toLocal8Bit();
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), nullptr);
    ps_decoder_t *decoder = config ? ps_init(config) : nullptr;
    if (!decoder) {
        if (config)
            cmd_ln_free_r(config);
        return QStringLiteral("(the model did not load)");
    }
    QStringList texts;
    const auto endUtterance = [&] {
        ps_end_utt(decoder);
        const char *hypothesis = ps_get_hyp(decoder, nullptr);
        const QString text = hypothesis ? QString::fromUtf8(hypothesis).trimmed() : QString();
        if (!text.isEmpty())
            texts.append(text);
    };
    ps_start_utt(decoder);
    bool heardSpeech = false;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        ps_process_raw(decoder, samples.data() + at, std::min(chunk, samples.size() - at), FALSE, FALSE);
        if (ps_get_in_speech(decoder)) {
            heardSpeech = true;
        } else if (heardSpeech) {
            endUtterance();
            ps_start_utt(decoder);
            heardSpeech = false;
        }
    }
    endUtterance();
    ps_free(decoder);
    cmd_ln_free_r(config);
    return texts.join(u' ');
}

} // namespace

// Skips, or fails where the sound server is part of the run.
#define SKIP_UNLESS_CI(why)                                                                                            \
    do {                                                                                                               \
        if (onCi())                                                                                                    \
            QFAIL(why);                                                                                                \
        QSKIP(why);                                                                                                    \
    } while (false)

class TestDictationAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void speechComesBackAsText_data();
    void speechComesBackAsText();
    void destroyingWhileListeningCallsNothing();

private:
    QTemporaryDir m_scratch;
    SpeechModel m_english;
};

void TestDictationAudio::initTestCase() {
    for (const char *tool : {"pactl", "pacat", "espeak-ng"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            SKIP_UNLESS_CI("pactl, pacat or espeak-ng is missing");
    QProcess sources;
    sources.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
    if (!sources.waitForFinished(10000) || !sources.readAllStandardOutput().contains("\tvmic\t"))
        SKIP_UNLESS_CI("no virtual microphone: scripts/test starts PulseAudio with one");
    QVERIFY(QFileInfo::exists(goForward));
    QVERIFY(m_scratch.isValid());
    // Only the virtual microphone may be heard.
    QVERIFY(run(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("vmic")}));
    // The microphone and the recognizer come with the dictation module, loaded as the program does.
    DictationModule *module = DictationModule::instance();
    module->load();
    QTRY_VERIFY_WITH_TIMEOUT(module->state() != DictationModule::State::loading, 30000);
    QCOMPARE(module->state(), DictationModule::State::loaded);
    // The model the dictation listens to English with, for pocketsphinx's own reading.
    const Dictation::Environment environment = Dictation::Environment::current();
    const std::optional<SpeechLocale> english = SpeechLocales::speechLocale(
        u"English", environment.systemLocale, SpeechLocales::localesOf(environment.models));
    QVERIFY(english);
    for (const SpeechModel &model : environment.models)
        if (model.locale == *english)
            m_english = model;
    QVERIFY(!m_english.acousticModel.isEmpty());
    err_set_logfp(nullptr); // pocketsphinx's pages of diagnostics
}

void TestDictationAudio::speechComesBackAsText_data() {
    QTest::addColumn<QString>("spoken"); // empty: goforward.raw
    QTest::newRow("go forward ten meters") << QString();
    QTest::newRow("one two three four five") << QStringLiteral("one two three four five");
}

void TestDictationAudio::speechComesBackAsText() {
    QFETCH(QString, spoken);

    // Raw 16 kHz mono samples to play, as a person would speak them, after a second of silence
    // (the sound server may swallow the first moments of a new playback stream).
    QString source = goForward;
    if (!spoken.isEmpty()) {
        source = m_scratch.filePath(QStringLiteral("spoken.wav"));
        QVERIFY(run(QStringLiteral("espeak-ng"),
                    {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"), QStringLiteral("130"),
                     QStringLiteral("-w"), source, spoken}));
    }
    const Samples speech = samples16k(source);
    QVERIFY(!speech.empty());
    const QString raw = m_scratch.filePath(QStringLiteral("speech.raw"));
    {
        QFile file(raw);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytesPerSecond, '\0'));
        file.write(reinterpret_cast<const char *>(speech.data()), qint64(speech.size() * sizeof(qint16)));
        file.write(QByteArray(bytesPerSecond / 2, '\0'));
    }

    // The dictation as the program makes it, from the module's microphone and recognizer, with a
    // tap between the two. Its finish waits for the recognizer's last word well past the time a
    // busy machine can put the recognizer behind: the words are checked here, not the deadline
    // (at which the last partial result would be delivered instead).
    Timings timings;
    timings.dictationFinishDeadline = std::chrono::seconds(30);
    auto tap = std::make_shared<Tap>();
    DictationModule *module = DictationModule::instance();
    Dictation dictation(std::make_unique<TappedRecognizer>(module->createRecognizer(), tap),
                        module->createAudioSource(), Dictation::Environment::current(), timings);
    QVERIFY(dictation.isAvailable());
    QStringList problems;
    dictation.setOnProblem([&](const QString &sentence) { problems.append(sentence); });
    QSignalSpy bars(&dictation, &Dictation::levelsChanged);
    // The loudest bar seen while listening: the bars scroll, and on a slow machine the speech
    // may have left them by the time the words are delivered.
    float loudest = 0;
    connect(&dictation, &Dictation::levelsChanged, this, [&] {
        for (float level : dictation.levels())
            loudest = std::max(loudest, level);
    });
    dictation.start(QStringLiteral("English"));
    QVERIFY(dictation.isActive());
    bars.clear();
    // Levels arrive once the microphone is open; only then does the speaker start.
    QTRY_VERIFY_WITH_TIMEOUT(bars.size() > 0, 10000);

    // The whole sample goes to the sound server before it plays (a latency longer than the
    // sample), so that a busy machine cannot starve the player into gaps.
    const qsizetype playedMs = qsizetype(QFileInfo(raw).size()) * 1000 / bytesPerSecond;
    QProcess player;
    player.start(QStringLiteral("pacat"),
                 {QStringLiteral("--playback"), QStringLiteral("--device=vsink"), QStringLiteral("--raw"),
                  QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                  QStringLiteral("--latency-msec=%1").arg(playedMs + 1000), raw});
    QVERIFY(player.waitForStarted());
    // The player ends once the sound server has played everything (it drains its stream).
    QTRY_VERIFY_WITH_TIMEOUT(player.state() == QProcess::NotRunning, 30000);
    QVERIFY2(player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0,
             player.readAllStandardError().constData());
    // Samples come in order: once a second more of them has come, everything played has come.
    const qsizetype heardWhenPlayed = tap->size();
    QTRY_VERIFY2_WITH_TIMEOUT(tap->size() >= heardWhenPlayed + sampleRate,
                              "the microphone stopped handing samples to the recognizer", 20000);
    // The words show while listening.
    QTRY_VERIFY_WITH_TIMEOUT(!dictation.text().isEmpty(), 30000);

    QStringList delivered;
    dictation.finish([&](const QString &text) { delivered.append(text); });
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, 40000);
    QVERIFY(!dictation.isActive());
    QVERIFY(problems.isEmpty());

    // Whole and in order: the speech is in what reached the recognizer before the audio ended,
    // as it was played.
    const Samples heard = tap->beforeEnd();
    const Placement placement = place(heard, speech);
    QVERIFY2(placement.offset >= 0 && placement.missing == 0 && placement.stray < 0.001,
             qPrintable(QStringLiteral("the speech (%1 samples) came to the recognizer as %2 samples: found at %3, "
                                       "its last %4 samples missing, the rest straying by %5")
                            .arg(speech.size())
                            .arg(heard.size())
                            .arg(placement.offset)
                            .arg(placement.missing)
                            .arg(placement.stray)));
    // The words: what pocketsphinx itself reads in those samples comes back as text.
    const QString reading = engineReading(m_english, heard);
    QVERIFY2(!reading.isEmpty(), "pocketsphinx reads no words in what reached the recognizer");
    QCOMPARE(delivered.first(), reading);
    // The bars moved with the speech.
    QVERIFY2(loudest > 0.1f, qPrintable(QString::number(loudest)));
}

void TestDictationAudio::destroyingWhileListeningCallsNothing() {
    auto dictation = std::make_unique<Dictation>();
    int calls = 0;
    dictation->setOnProblem([&](const QString &) { ++calls; });
    QSignalSpy bars(dictation.get(), &Dictation::levelsChanged);
    dictation->start(QStringLiteral("English"));
    bars.clear();
    QTRY_VERIFY_WITH_TIMEOUT(bars.size() > 0, 10000);
    dictation->finish([&](const QString &) { ++calls; });
    dictation.reset();
    QTest::qWait(2000); // past the finish deadline, while late results and levels would arrive
    QCOMPARE(calls, 0);
    // The microphone is closed: a new dictation opens it again at once.
    Dictation again;
    QSignalSpy moreBars(&again, &Dictation::levelsChanged);
    again.start(QStringLiteral("English"));
    moreBars.clear();
    QTRY_VERIFY_WITH_TIMEOUT(moreBars.size() > 0, 10000);
    again.stop();
}

VERBLY_TEST_MAIN(TestDictationAudio)
#include "tst_dictationaudio.moc"
