// Dictation's rounds, finishing, failures and level bars, driven by a fake recognizer, a fake
// microphone and a fake clock.
#include "Dictation/Dictation.h"
#include "FakeSpeech.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include "AppTestMain.h"

using namespace std::chrono_literals;

namespace {

// Builds the English model that Rig offers by default. Tests compare what the fake recognizer was
// handed against a fresh copy, so every call must return equal values.
SpeechModel englishModel() {
    return {SpeechLocale{QStringLiteral("en"), QStringLiteral("US")}, QStringLiteral("/models/en-us/en-us"),
            QStringLiteral("/models/en-us/en-us.lm.bin"), QStringLiteral("/models/en-us/cmudict-en-us.dict")};
}

// The German model, second in Rig's default list. startListensInTheLanguage expects the language
// name "German" to pick it over the English one.
SpeechModel germanModel() {
    return {SpeechLocale{QStringLiteral("de"), QStringLiteral("DE")}, QStringLiteral("/models/de-de/de-de"),
            QStringLiteral("/models/de-de/de-de.lm.bin"), QStringLiteral("/models/de-de/de-de.dict")};
}

// The finish deadline handed to Dictation through Timings. It is kept short so that tests which
// wait past it, three times over, stay quick.
constexpr auto deadline = 60ms;

// One dictation with its fakes; the clock moves only when a test moves it.
struct Rig {
    // The fake microphone's state is shared with FakeAudioSource, so a test can steer and read it
    // after the source has been moved into Dictation. It can also still read the destroyed flag
    // once Dictation and the source are gone.
    std::shared_ptr<AudioState> audioState = std::make_shared<AudioState>();
    // Shared with FakeRecognizer for the same reason: it records loaded models, rounds, endAudio
    // calls and cancels, and it outlives the recognizer.
    std::shared_ptr<RecognizerState> recognizerState = std::make_shared<RecognizerState>();
    // Fake time. The clock lambda given to Dictation captures this shared_ptr, so Dictation reads
    // whatever advance() last set.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // Non-owning views of the fakes that Dictation owns. They must not be used after dictation is
    // reset, which is why the destruction test switches to a QPointer.
    FakeRecognizer *recognizer = nullptr;
    FakeAudioSource *audio = nullptr;
    std::unique_ptr<Dictation> dictation;
    // Problem sentences reported through the onProblem callback, in the order they arrived.
    QStringList problems;

    // By default both models are offered. hasDevice false builds a rig whose microphone reports no
    // input device, for the availability checks.
    explicit Rig(QList<SpeechModel> models = {englishModel(), germanModel()}, bool hasDevice = true) {
        // This is set on the shared state before Dictation is built, so the Dictation below starts
        // out seeing no device when hasDevice is false.
        audioState->hasDevice = hasDevice;
        auto fakeRecognizer = std::make_unique<FakeRecognizer>(recognizerState);
        auto fakeAudio = std::make_unique<FakeAudioSource>(audioState);
        // The raw pointers are taken before the unique_ptrs are moved into Dictation; after the
        // move the unique_ptrs are empty.
        recognizer = fakeRecognizer.get();
        audio = fakeAudio.get();
        // Only the finish deadline is overridden. The other timings keep their defaults, which
        // levelsAndPartialsComeAtTheBarsPace relies on when comparing against Timings().
        Timings timings;
        timings.dictationFinishDeadline = deadline;
        dictation = std::make_unique<Dictation>(std::move(fakeRecognizer), std::move(fakeAudio),
                                                Dictation::Environment{std::nullopt, std::move(models)}, timings,
                                                [now = now] { return *now; });
        // The callback holds this, so the Rig must stay at its address for as long as its
        // Dictation lives.
        dictation->setOnProblem([this](const QString &sentence) { problems.append(sentence); });
    }
    // This moves only the fake clock. The finish deadline is reached by really waiting, through
    // waitPastDeadline or QTRY_COMPARE, not by advancing.
    void advance(std::chrono::milliseconds by) { *now += by; }
};

// Lets the event loop run past the finish deadline.
void waitPastDeadline() {
    // Three times the deadline is 180 ms, a margin so that a pending deadline timer has surely
    // fired.
    QTest::qWait(int((deadline * 3).count()));
}

} // namespace

// Each slot builds its own Rig, so no dictation, fake or clock state carries over from one test to
// the next.
class TestDictation : public QObject {
    Q_OBJECT
private slots:
    void startListensInTheLanguage();
    void finishWhileIdleDeliversAtOnce();
    void finalResultWhileFinishingDeliversOnce();
    void deadlineDeliversWhatWasHeard();
    void secondFinishReplacesTheFirst();
    void errorWhileFinishingDeliversTheText();
    void switchToDoesNothingWhenIdleOrFinishing();
    void lateResultOfAnEarlierRoundIsDropped();
    void finalResultCommitsAndStartsANewRound();
    void emptyTranscriptionGivesEmptyText();
    void clearedFinishThenStopDeliversNothing();
    void stopAloneStillDeliversAtTheDeadline();
    void startWhileFinishingDeliversTheEarlierTextFirst();
    void destroyingWhileListeningClosesEverything();
    void failingRounds_data();
    void failingRounds();
    void languageWithoutModelCannotListen();
    void microphoneThatDoesNotStart();
    void inputDeviceGoingAwayEndsDictation();
    void availabilityFollowsModelsAndDevices();
    void levelOfABuffer_data();
    void levelOfABuffer();
    void barsAreAddedAtMostEveryInterval();
    void newBarMovesTowardsTheLoudest();
    void levelsAndPartialsComeAtTheBarsPace();
};

// Starting by language name loads that language's model, starts the microphone, emits
// activeChanged once, and fills levels with barCount bars from the outset.
void TestDictation::startListensInTheLanguage() {
    Rig rig;
    QSignalSpy active(rig.dictation.get(), &Dictation::activeChanged);
    rig.dictation->start(QStringLiteral("German"));
    QVERIFY(rig.dictation->isActive());
    QCOMPARE(active.size(), 1);
    QCOMPARE(rig.dictation->language(), QStringLiteral("German"));
    QCOMPARE(rig.recognizerState->models.constLast(), germanModel());
    QVERIFY(rig.audioState->running);
    QCOMPARE(rig.dictation->levels().size(), Dictation::barCount);
    QVERIFY(rig.problems.isEmpty());
}

// With nothing running, finish calls back at once, synchronously, with an empty string and never
// starts the microphone.
void TestDictation::finishWhileIdleDeliversAtOnce() {
    Rig rig;
    QStringList delivered;
    rig.dictation->finish([&](const QString &text) { delivered.append(text); });
    QCOMPARE(delivered, QStringList{QString()});
    QCOMPARE(rig.audioState->starts, 0);

    // After a dictation that ended, the text heard then comes back trimmed.
    rig.dictation->start(QStringLiteral("English"));
    // The leading spaces and the trailing newline are stripped on delivery; finish after stop
    // hands back "hello there" straight away.
    rig.recognizer->partial(QStringLiteral("  hello there \n"));
    rig.dictation->stop();
    rig.dictation->finish([&](const QString &text) { delivered.append(text); });
    QCOMPARE(delivered.constLast(), QStringLiteral("hello there"));
}

// Finishing while listening stops the microphone and asks the recognizer to end its audio once. It
// stays active until a result comes, and the final text replaces the partial.
void TestDictation::finalResultWhileFinishingDeliversOnce() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("hello"));
    QStringList delivered;
    rig.dictation->finish([&](const QString &text) { delivered.append(text); });
    QVERIFY(delivered.isEmpty());
    QVERIFY(rig.dictation->isActive());
    QVERIFY(!rig.audioState->running);
    QCOMPARE(rig.recognizerState->endAudioCalls, 1);

    rig.recognizer->final(QStringLiteral("hello world"));
    QCOMPARE(delivered, QStringList{QStringLiteral("hello world")});
    QVERIFY(!rig.dictation->isActive());
    // Waiting past the deadline shows that the deadline adds no second delivery once the final
    // result has delivered.
    waitPastDeadline();
    QCOMPARE(delivered.size(), 1);
}

// No final result ever arrives, so the deadline delivers the last partial trimmed: "so far "
// becomes "so far". QTRY_COMPARE spins the event loop until that happens.
void TestDictation::deadlineDeliversWhatWasHeard() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("so far "));
    QStringList delivered;
    rig.dictation->finish([&](const QString &text) { delivered.append(text); });
    QTRY_COMPARE(delivered, QStringList{QStringLiteral("so far")});
    QVERIFY(!rig.dictation->isActive());
}

// A second finish replaces the pending callback without ending the audio again. Only the latest
// callback receives the text, and the first one never does, not even at the deadline.
void TestDictation::secondFinishReplacesTheFirst() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("one"));
    QStringList first, second;
    rig.dictation->finish([&](const QString &text) { first.append(text); });
    rig.dictation->finish([&](const QString &text) { second.append(text); });
    QCOMPARE(rig.recognizerState->endAudioCalls, 1);
    rig.recognizer->final(QStringLiteral("one two"));
    QCOMPARE(second, QStringList{QStringLiteral("one two")});
    waitPastDeadline();
    QVERIFY(first.isEmpty());
    QCOMPARE(second.size(), 1);
}

// A recognizer error during finishing still delivers the text heard so far and reports no problem.
void TestDictation::errorWhileFinishingDeliversTheText() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("almost"));
    QStringList delivered;
    rig.dictation->finish([&](const QString &text) { delivered.append(text); });
    rig.recognizer->error();
    QCOMPARE(delivered, QStringList{QStringLiteral("almost")});
    QVERIFY(!rig.dictation->isActive());
    QVERIFY(rig.problems.isEmpty());
}

// switchTo while idle starts no round and leaves the language empty. While finishing it changes
// neither the rounds nor the language, and finishing stays set.
void TestDictation::switchToDoesNothingWhenIdleOrFinishing() {
    Rig rig;
    rig.dictation->switchTo(QStringLiteral("German"));
    QVERIFY(!rig.dictation->isActive());
    QVERIFY(rig.recognizerState->rounds.isEmpty());
    QCOMPARE(rig.dictation->language(), QString());

    rig.dictation->start(QStringLiteral("English"));
    rig.dictation->finish([](const QString &) {});
    const auto rounds = rig.recognizerState->rounds;
    rig.dictation->switchTo(QStringLiteral("German"));
    QCOMPARE(rig.recognizerState->rounds, rounds);
    QCOMPARE(rig.dictation->language(), QStringLiteral("English"));
    QVERIFY(rig.dictation->finishing());
}

// Switching language mid-dictation starts a German round on the same running microphone. The
// English partial "hello" is kept as text, results still tagged with the English round are
// ignored, and the German partial is appended after a space.
void TestDictation::lateResultOfAnEarlierRoundIsDropped() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("hello"));
    const qint64 englishRound = rig.recognizer->currentRound();
    rig.dictation->switchTo(QStringLiteral("German"));
    QCOMPARE(rig.dictation->language(), QStringLiteral("German"));
    QCOMPARE(rig.recognizerState->models.constLast(), germanModel());
    QVERIFY(rig.audioState->running);
    QCOMPARE(rig.audioState->starts, 1); // the microphone keeps running across the switch

    // The second argument makes the fake report a result as coming from that earlier round instead
    // of the current one.
    rig.recognizer->partial(QStringLiteral("hello again"), englishRound);
    rig.recognizer->final(QStringLiteral("hello again and again"), englishRound);
    QCOMPARE(rig.dictation->text(), QStringLiteral("hello"));
    rig.recognizer->partial(QStringLiteral("hallo"));
    QCOMPARE(rig.dictation->text(), QStringLiteral("hello hallo"));
}

// A final result commits its text and opens a new round in the same language, so rounds grows from
// 1 to 2. The new round's partial is appended after a space: "two words" + " " + "two more".
void TestDictation::finalResultCommitsAndStartsANewRound() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("two"));
    rig.recognizer->final(QStringLiteral("two words"));
    QCOMPARE(rig.recognizerState->rounds.size(), 2);
    QVERIFY(rig.dictation->isActive());
    QCOMPARE(rig.dictation->language(), QStringLiteral("English"));
    QCOMPARE(rig.dictation->text(), QStringLiteral("two words"));
    // Before the new round says anything, the text stays.
    rig.recognizer->partial(QStringLiteral("two more"));
    QCOMPARE(rig.dictation->text(), QStringLiteral("two words two more"));
}

// An empty partial adds nothing, not even a separating space, so the text stays "" and later stays
// "kept" rather than "kept ".
void TestDictation::emptyTranscriptionGivesEmptyText() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QString());
    QCOMPARE(rig.dictation->text(), QString());
    rig.recognizer->final(QStringLiteral("kept"));
    rig.recognizer->partial(QString());
    QCOMPARE(rig.dictation->text(), QStringLiteral("kept"));
}

// setFinishing({}) drops the pending callback. The stop that follows ends the dictation, and no
// delivery happens at the deadline either.
void TestDictation::clearedFinishThenStopDeliversNothing() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("never sent"));
    int calls = 0;
    rig.dictation->finish([&](const QString &) { ++calls; });
    rig.dictation->setFinishing({});
    rig.dictation->stop();
    waitPastDeadline();
    QCOMPARE(calls, 0);
    QVERIFY(!rig.dictation->isActive());
}

// stop after finish ends the dictation and the microphone at once. A final result for the stopped
// round is neither delivered nor used, and the deadline later delivers the partial as it stood at
// the stop.
void TestDictation::stopAloneStillDeliversAtTheDeadline() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("until the stop"));
    QStringList delivered;
    rig.dictation->finish([&](const QString &text) { delivered.append(text); });
    const qint64 round = rig.recognizer->currentRound();
    rig.dictation->stop();
    QVERIFY(!rig.dictation->isActive());
    QVERIFY(!rig.audioState->running);
    rig.recognizer->final(QStringLiteral("until the stop and later"), round);
    QVERIFY(delivered.isEmpty());
    QTRY_COMPARE(delivered, QStringList{QStringLiteral("until the stop")});
}

// Starting again while finishing first delivers the pending text and only then emits
// activeChanged(true). The new dictation begins with empty text and is not finishing.
void TestDictation::startWhileFinishingDeliversTheEarlierTextFirst() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("first message"));
    QStringList events;
    rig.dictation->finish([&](const QString &text) { events.append(QStringLiteral("delivered: ") + text); });
    // This is connected only after finish, with the dictation as context, so it records just the
    // restart's activation.
    QObject::connect(rig.dictation.get(), &Dictation::activeChanged, rig.dictation.get(), [&](bool active) {
        if (active)
            events.append(QStringLiteral("active"));
    });
    rig.dictation->start(QStringLiteral("English"));
    QCOMPARE(events, (QStringList{QStringLiteral("delivered: first message"), QStringLiteral("active")}));
    QCOMPARE(rig.dictation->text(), QString());
    QVERIFY(!rig.dictation->finishing());

    // The earlier finish's deadline does not end the new dictation.
    rig.recognizer->partial(QStringLiteral("second"));
    // The first finish's deadline passes during this wait but must not stop the new dictation or
    // deliver again; events stays at 2.
    waitPastDeadline();
    QVERIFY(rig.dictation->isActive());
    QVERIFY(rig.audioState->running);
    QCOMPARE(events.size(), 2);
}

// Destroying Dictation destroys both fakes and stops the microphone. It never calls the pending
// finish callback, reports no problem and emits no activeChanged, even after the deadline has
// passed.
void TestDictation::destroyingWhileListeningClosesEverything() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    rig.recognizer->partial(QStringLiteral("pending"));
    int delivered = 0;
    rig.dictation->finish([&](const QString &) { ++delivered; });
    QSignalSpy active(rig.dictation.get(), &Dictation::activeChanged);
    // A QPointer notices the recognizer being deleted, whereas rig.recognizer would simply be left
    // dangling.
    QPointer<SpeechRecognizer> recognizer = rig.recognizer;
    rig.dictation.reset();
    QVERIFY(rig.audioState->destroyed);
    QVERIFY(!rig.audioState->running);
    QVERIFY(rig.recognizerState->destroyed);
    QVERIFY(recognizer.isNull());
    waitPastDeadline();
    QCOMPARE(delivered, 0);
    QVERIFY(rig.problems.isEmpty());
    QCOMPARE(active.size(), 0);
}

// Each row lists rounds in order. failAfterMs -1 means that round ends with a final result instead
// of an error, and ends says whether the dictation gives up.
void TestDictation::failingRounds_data() {
    QTest::addColumn<QList<int>>("failAfterMs");      // per round: fail this long after it starts
    QTest::addColumn<QList<bool>>("heardFirst");      // per round: a partial result came first
    QTest::addColumn<bool>("ends");

    // Only a retry that also fails 10 ms in, having heard nothing, ends the dictation. A single
    // error, a second failure 1500 ms in, one after a partial, or failures separated by a good
    // round each lead to a new round.
    QTest::newRow("two immediate errors") << QList<int>{0, 10} << QList<bool>{false, false} << true;
    QTest::newRow("one error starts a new round") << QList<int>{0} << QList<bool>{false} << false;
    QTest::newRow("second round failed late") << QList<int>{0, 1500} << QList<bool>{false, false} << false;
    QTest::newRow("second round heard something") << QList<int>{0, 10} << QList<bool>{false, true} << false;
    QTest::newRow("a good round between two failures")
        << QList<int>{0, -1, 0} << QList<bool>{false, true, false} << false;
}

// Each loop pass is one round. The fake clock moves only here, so each advance is the time since
// that round began, which started when the previous round ended.
void TestDictation::failingRounds() {
    QFETCH(QList<int>, failAfterMs);
    QFETCH(QList<bool>, heardFirst);
    QFETCH(bool, ends);
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    for (qsizetype i = 0; i < failAfterMs.size(); ++i) {
        if (heardFirst[i])
            rig.recognizer->partial(QStringLiteral("word"));
        if (failAfterMs[i] < 0) {
            rig.recognizer->final(QStringLiteral("word"));
            continue;
        }
        rig.advance(std::chrono::milliseconds(failAfterMs[i]));
        rig.recognizer->error();
    }
    // Giving up means inactive, exactly one problem naming the language, and the microphone
    // stopped. Otherwise the microphone keeps running across the retries.
    QCOMPARE(!rig.dictation->isActive(), ends);
    QCOMPARE(rig.problems,
             ends ? QStringList{QStringLiteral("This computer can't listen in English right now.")} : QStringList{});
    QCOMPARE(rig.audioState->running, !ends);
}

// A language with no matching model never becomes active, is reported, and never starts the
// microphone. Switching to such a language mid-dictation ends it the same way.
void TestDictation::languageWithoutModelCannotListen() {
    Rig rig;
    rig.dictation->start(QStringLiteral("Japanese"));
    QVERIFY(!rig.dictation->isActive());
    QCOMPARE(rig.problems, QStringList{QStringLiteral("This computer can't listen in Japanese right now.")});
    QVERIFY(!rig.audioState->running);

    // Switching to it while listening ends the dictation the same way.
    rig.dictation->start(QStringLiteral("English"));
    rig.dictation->switchTo(QStringLiteral("Klingon"));
    QVERIFY(!rig.dictation->isActive());
    QCOMPARE(rig.problems.constLast(), QStringLiteral("This computer can't listen in Klingon right now."));
}

void TestDictation::microphoneThatDoesNotStart() {
    Rig rig;
    rig.audioState->failStart = true;
    // The expected critical log line must be registered before the call and match exactly;
    // otherwise the test fails.
    QTest::ignoreMessage(QtCriticalMsg, "Microphone didn't start: no input");
    rig.dictation->start(QStringLiteral("English"));
    QVERIFY(!rig.dictation->isActive());
    QCOMPARE(rig.problems, QStringList{QStringLiteral("The microphone didn't start. Try again.")});
    // A microphone that fails to start yields the microphone sentence, not the language one, and
    // the recognizer is cancelled at least once.
    QVERIFY(rig.recognizerState->cancels > 0);
}

// Losing the input device mid-dictation ends it with the microphone problem and emits
// availableChanged(false) exactly once. A stream breaking later adds a second problem.
void TestDictation::inputDeviceGoingAwayEndsDictation() {
    Rig rig;
    QSignalSpy available(rig.dictation.get(), &Dictation::availableChanged);
    rig.dictation->start(QStringLiteral("English"));
    QTest::ignoreMessage(QtCriticalMsg, "Microphone didn't start: the input device went away");
    rig.audio->setDevicePresent(false);
    QVERIFY(!rig.dictation->isActive());
    QCOMPARE(rig.problems, QStringList{QStringLiteral("The microphone didn't start. Try again.")});
    QCOMPARE(available.size(), 1);
    QCOMPARE(available.at(0).at(0).toBool(), false);

    // An input stream that breaks later ends it the same way.
    rig.audio->setDevicePresent(true);
    rig.dictation->start(QStringLiteral("English"));
    QTest::ignoreMessage(QtCriticalMsg, "Microphone didn't start: stream error");
    rig.audio->breakDown();
    QVERIFY(!rig.dictation->isActive());
    QCOMPARE(rig.problems.size(), 2);
}

// Availability needs at least one model and an input device. availableChanged fires only on a real
// change, so reporting the device present twice emits once.
void TestDictation::availabilityFollowsModelsAndDevices() {
    QVERIFY(Rig().dictation->isAvailable());
    QVERIFY(!Rig(QList<SpeechModel>{}).dictation->isAvailable());
    Rig noDevice({englishModel()}, false);
    QVERIFY(!noDevice.dictation->isAvailable());
    QSignalSpy available(noDevice.dictation.get(), &Dictation::availableChanged);
    noDevice.audio->setDevicePresent(true);
    QVERIFY(noDevice.dictation->isAvailable());
    QCOMPARE(available.size(), 1);
    noDevice.audio->setDevicePresent(true);
    QCOMPARE(available.size(), 1);
}

void TestDictation::levelOfABuffer_data() {
    QTest::addColumn<QList<qint16>>("samples");
    QTest::addColumn<float>("level");
    // Builds a square wave of 1024 samples whose sign flips every 8 samples, so each sample has
    // magnitude amplitude and the level depends on amplitude alone.
    const auto square = [](qint16 amplitude) {
        QList<qint16> samples;
        for (int i = 0; i < 1024; ++i)
            samples.append((i / 8) % 2 ? amplitude : qint16(-amplitude));
        return samples;
    };
    // The rows put 0 dBFS at 1.0, −30 dBFS at 0.5, and about −60 dBFS, as well as silence and an
    // empty buffer, at 0.
    QTest::newRow("no samples") << QList<qint16>{} << 0.0f;
    QTest::newRow("silence") << QList<qint16>(1024, 0) << 0.0f;
    QTest::newRow("full-scale square") << square(32767) << 1.0f;
    // 32768 × 10^−1.5 ≈ 1036.2, rounded to 1036, which is 30 dB below 32768.
    QTest::newRow("-30 dBFS") << square(qint16(std::lround(32768 * std::pow(10.0, -1.5)))) << 0.5f;
    // 20·log10(33/32768) ≈ −59.9 dBFS.
    QTest::newRow("-60 dBFS") << square(33) << 0.0f;
}

void TestDictation::levelOfABuffer() {
    QFETCH(QList<qint16>, samples);
    QFETCH(float, level);
    // The tolerance absorbs rounding; for example, 32767 against a 32768 reference is about
    // −0.0003 dB. On failure the computed level is printed.
    QVERIFY2(std::abs(audioLevel(samples.constData(), samples.size()) - level) < 0.001f,
             qPrintable(QString::number(audioLevel(samples.constData(), samples.size()))));
}

// The first level makes a bar at once, and one 200 ms later adds a bar. One only 50 ms later is
// just remembered as the loudest, and the next bar, 150 ms after the last, moves towards that
// loudest 1.0, not towards the 0.0 it is given.
void TestDictation::barsAreAddedAtMostEveryInterval() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    QSignalSpy bars(rig.dictation.get(), &Dictation::levelsChanged);
    rig.audio->hearLevel(0.5f); // the first bar ever
    QCOMPARE(bars.size(), 1);
    rig.advance(200ms);
    rig.audio->hearLevel(0.2f);
    QCOMPARE(bars.size(), 2);
    rig.advance(50ms);
    rig.audio->hearLevel(1.0f); // too soon: only remembered as the loudest
    QCOMPARE(bars.size(), 2);
    QCOMPARE(rig.dictation->levels().size(), Dictation::barCount);
    const float newest = rig.dictation->levels().constLast();
    rig.advance(100ms);
    rig.audio->hearLevel(0.0f);
    QCOMPARE(bars.size(), 3);
    QCOMPARE(rig.dictation->levels().size(), Dictation::barCount);
    // A new bar moves 0.6 of the way from the newest bar towards the loudest level; from 0.5
    // towards 1.0 that would be 0.8. The list stays barCount long.
    QVERIFY(std::abs(rig.dictation->levels().constLast() - (newest + (1.0f - newest) * 0.6f)) < 1e-6f);
}

void TestDictation::newBarMovesTowardsTheLoudest() {
    Rig rig;
    rig.dictation->start(QStringLiteral("English"));
    // The first bar starts from 0: 0 + (0.5/0.6 − 0) × 0.6 = 0.5.
    rig.audio->hearLevel(0.5f / 0.6f); // from 0 to 0.5
    QVERIFY(std::abs(rig.dictation->levels().constLast() - 0.5f) < 1e-6f);
    rig.advance(140ms);
    // 0.5 + (1.0 − 0.5) × 0.6 = 0.8. The earlier bar shifts to index barCount − 2, and the oldest
    // slot still holds its initial 0.
    rig.audio->hearLevel(1.0f);
    const QList<float> levels = rig.dictation->levels();
    QCOMPARE(levels.size(), Dictation::barCount);
    QVERIFY(std::abs(levels.constLast() - 0.8f) < 1e-6f);
    QVERIFY(std::abs(levels.at(Dictation::barCount - 2) - 0.5f) < 1e-6f);
    QCOMPARE(levels.first(), 0.0f);
}

void TestDictation::levelsAndPartialsComeAtTheBarsPace() {
    // The dictation asks its microphone and recognizer for nothing faster than its bars.
    Rig rig;
    // Dictation sets both fakes' pacing to the default bar interval, since Rig overrides only the
    // finish deadline.
    QCOMPARE(rig.audio->levelInterval(), Timings().dictationBarInterval);
    QCOMPARE(rig.recognizer->partialInterval(), Timings().dictationBarInterval);

    // Blocks of 64 ms: one hand-over per interval, carrying the loudest block since the last.
    using Clock = LevelMailbox::Clock;
    // LevelMailbox is exercised directly, with explicit time points and a 140 ms interval.
    const Clock::time_point t0 = Clock::now();
    LevelMailbox mailbox;
    mailbox.setInterval(140ms);
    // The first offer is accepted immediately, whatever the time.
    QVERIFY(mailbox.offer(0.2f, t0)); // the first at once
    QCOMPARE(mailbox.take(), std::optional<float>(0.2f));
    // At 64 and 128 ms, under 140 ms since t0, offers are refused but their loudest, 0.5, is kept.
    // At 192 ms one is accepted, and take returns that 0.5 rather than the 0.1 just offered.
    QVERIFY(!mailbox.offer(0.5f, t0 + 64ms));
    QVERIFY(!mailbox.offer(0.3f, t0 + 128ms));
    QVERIFY(mailbox.offer(0.1f, t0 + 192ms));
    QCOMPARE(mailbox.take(), std::optional<float>(0.5f));
    // Once taken, nothing is pending until the next accepted offer.
    QCOMPARE(mailbox.take(), std::nullopt); // nothing new
    // A hand-over the GUI thread has not taken yet carries later blocks too: no second one.
    QVERIFY(mailbox.offer(0.4f, t0 + 400ms));
    QVERIFY(!mailbox.offer(0.9f, t0 + 600ms));
    QCOMPARE(mailbox.take(), std::optional<float>(0.9f));
    // At 800 ms, 0.0 comes back unchanged, so the earlier 0.9 did not carry over past its take.
    QVERIFY(mailbox.offer(0.0f, t0 + 800ms));
    QCOMPARE(mailbox.take(), std::optional<float>(0.0f));
}

VERBLY_GUILESS_TEST_MAIN(TestDictation)
#include "tst_dictation.moc"
