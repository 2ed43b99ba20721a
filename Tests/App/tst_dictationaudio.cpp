// The real path: speech played into the virtual microphone of scripts/test's PulseAudio comes back
// from pocketsphinx, through the dictation module, as text. Skips when no virtual microphone is
// reachable, except under CI=true, where the test run provides one and its absence fails.
#include "Dictation/Dictation.h"
#include "Dictation/DictationModule.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QtEndian>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include "AppTestMain.h"

namespace {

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
QByteArray samples16k(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    int rate = 16000;
    if (bytes.startsWith("RIFF") && bytes.size() > 44) {
        rate = qFromLittleEndian<qint32>(bytes.constData() + 24);
        bytes = bytes.mid(44);
    }
    const auto *in = reinterpret_cast<const qint16 *>(bytes.constData());
    const qsizetype count = bytes.size() / 2;
    if (rate == 16000 || count == 0)
        return bytes.left(count * 2);
    const double step = double(rate) / 16000.0;
    QByteArray out;
    for (qsizetype i = 0; double(i) * step < double(count - 1); ++i) {
        const double at = double(i) * step;
        const qsizetype k = qsizetype(at);
        const double sample = in[k] + (in[k + 1] - in[k]) * (at - double(k));
        const qint16 value = qint16(sample);
        out.append(reinterpret_cast<const char *>(&value), 2);
    }
    return out;
}

bool onCi() {
    return qEnvironmentVariable("CI") == QStringLiteral("true");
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
}

void TestDictationAudio::speechComesBackAsText_data() {
    QTest::addColumn<QString>("spoken"); // empty: goforward.raw
    QTest::addColumn<QStringList>("expectedWords");
    QTest::newRow("go forward ten meters") << QString() << QStringList{QStringLiteral("go forward"), QStringLiteral("meters")};
    QTest::newRow("one two three four five")
        << QStringLiteral("one two three four five") << QStringList{QStringLiteral("two three four")};
}

void TestDictationAudio::speechComesBackAsText() {
    QFETCH(QString, spoken);
    QFETCH(QStringList, expectedWords);

    // Raw 16 kHz mono samples to play, as a person would speak them. A second of silence leads
    // in: the sound server may swallow the first moments of a new playback stream.
    QString source = goForward;
    if (!spoken.isEmpty()) {
        source = m_scratch.filePath(QStringLiteral("spoken.wav"));
        QVERIFY(run(QStringLiteral("espeak-ng"),
                    {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"), QStringLiteral("130"),
                     QStringLiteral("-w"), source, spoken}));
    }
    const QByteArray speech = samples16k(source);
    QVERIFY(!speech.isEmpty());
    const QString raw = m_scratch.filePath(QStringLiteral("speech.raw"));
    {
        QFile file(raw);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(32000, '\0') + speech + QByteArray(16000, '\0'));
    }

    Dictation dictation;
    QVERIFY(dictation.isAvailable());
    QStringList problems;
    dictation.setOnProblem([&](const QString &sentence) { problems.append(sentence); });
    QSignalSpy bars(&dictation, &Dictation::levelsChanged);
    QSignalSpy texts(&dictation, &Dictation::textChanged);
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

    QVERIFY(run(QStringLiteral("pacat"),
                {QStringLiteral("--playback"), QStringLiteral("--device=vsink"), QStringLiteral("--raw"),
                 QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"), QStringLiteral("--channels=1"),
                 raw}));
    // The partial results show the words while they are spoken.
    QTRY_VERIFY_WITH_TIMEOUT(!dictation.text().isEmpty(), 60000);
    QTest::qWait(700); // the tail of the sample still travels through the sound server

    QStringList delivered;
    dictation.finish([&](const QString &text) { delivered.append(text); });
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, 10000);
    QVERIFY(!dictation.isActive());
    QVERIFY(problems.isEmpty());
    for (const QString &words : expectedWords)
        QVERIFY2(delivered.first().contains(words), qPrintable(delivered.first()));
    QVERIFY(texts.size() > 0);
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
