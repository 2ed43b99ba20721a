/*
 * Runs dictation as a series of recognizer rounds over one microphone session. start() clears
 * state and calls listen(), which picks a model, numbers a new round and starts audio. A final
 * result commits the text and begins the next round, and results from any other round are ignored.
 * finish() ends the audio and waits for a last result or the deadline; deliver() then passes the
 * trimmed text to the completion. Levels are smoothed into barCount bars. Problems go to
 * m_onProblem, whose handler may delete this object, hence the alive checks after every outside
 * call.
 */
#include "Dictation/Dictation.h"

#include "Dictation/DictationModule.h"
#include "Logging.h"

#include <QPointer>
#include <algorithm>

namespace {

// Empty parts add no space: "hello" and "world" give "hello world", while "" and "world" give
// "world".
QString joined(const QString &first, const QString &second) {
    if (first.isEmpty())
        return second;
    if (second.isEmpty())
        return first;
    return first + u' ' + second;
}

QList<float> silentBars() {
    return QList<float>(Dictation::barCount, 0.0f);
}

} // namespace

Dictation::Environment Dictation::Environment::current() {
    return {SpeechLocales::currentSystemLocale(), SpeechLocales::installedModels(SpeechLocales::defaultModelRoot())};
}

// Uses the module's recognizer and audio source, the system locale, the installed models and
// default timings.
Dictation::Dictation(QObject *parent)
    : Dictation(DictationModule::instance()->createRecognizer(), DictationModule::instance()->createAudioSource(),
                Environment::current(), Timings{}, Clock{}, parent) {}

Dictation::Dictation(std::unique_ptr<SpeechRecognizer> recognizer, std::unique_ptr<AudioSource> audio,
                     Environment environment, Timings timings, Clock clock, QObject *parent)
    : QObject(parent), m_recognizer(std::move(recognizer)), m_audio(std::move(audio)),
      m_environment(std::move(environment)), m_timings(std::move(timings)),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_levels(silentBars()) {
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &Dictation::deliver);
    connect(m_recognizer.get(), &SpeechRecognizer::resultReady, this, &Dictation::handleResult);
    connect(m_audio.get(), &AudioSource::levelHeard, this, &Dictation::hear);
    connect(m_audio.get(), &AudioSource::failed, this, &Dictation::microphoneFailed);
    connect(m_audio.get(), &AudioSource::inputDevicesChanged, this, &Dictation::inputDevicesChanged);
    // A bar takes the loudest level since the bar before it, so levels need not come more often;
    // nor need the transcript change faster than the bars move.
    m_audio->setLevelInterval(m_timings.dictationBarInterval);
    m_recognizer->setPartialInterval(m_timings.dictationBarInterval);
    m_available = !m_environment.models.isEmpty() && m_audio->hasInputDevice();
}

Dictation::~Dictation() {
    // Nothing may reach the owner any more: no completion, no problem, no signal.
    m_finishing = nullptr;
    m_onProblem = nullptr;
    m_deadline.stop();
    // Disconnected before stopping, so signals emitted while the audio and recognizer stop reach
    // nothing here.
    m_audio->disconnect(this);
    m_recognizer->disconnect(this);
    m_audio->stop();
    m_recognizer->cancel();
    // The microphone first, so that nothing feeds a recognizer that is going away.
    m_audio.reset();
    m_recognizer.reset();
}

QString Dictation::permissionSentence() {
    return QStringLiteral(
        "Allow the microphone and speech recognition for Verbly in system settings to talk instead of typing.");
}

QString Dictation::cannotListenSentence(const QString &language) {
    return QStringLiteral("This computer can't listen in ") + language + QStringLiteral(" right now.");
}

QString Dictation::microphoneSentence() {
    return QStringLiteral("The microphone didn't start. Try again.");
}

// Reads the environment afresh on each call rather than using an instance's copy.
std::optional<SpeechLocale> Dictation::speechLocale(QStringView language) {
    const Environment environment = Environment::current();
    return SpeechLocales::speechLocale(language, environment.systemLocale,
                                       SpeechLocales::localesOf(environment.models));
}

QStringList Dictation::languageOptions(QStringView conversation, QStringView translationLanguage,
                                       QStringView chosen) {
    const Environment environment = Environment::current();
    return SpeechLocales::languageOptions(conversation, translationLanguage, chosen, environment.systemLocale,
                                          SpeechLocales::localesOf(environment.models));
}

bool Dictation::authorized() const {
    // Linux has no permission prompt for the microphone or the recognizer.
    return true;
}

void Dictation::start(const QString &language) {
    if (!authorized()) {
        (void)report(permissionSentence());
        return;
    }
    // A dictation still finishing gets its text before the new one begins.
    if (m_finishing) {
        // deliver() calls the old completion, which may destroy this object.
        const QPointer<Dictation> alive(this);
        deliver();
        if (!alive)
            return;
    }
    // stop() raises the round, so late results of the previous dictation are dropped.
    stop();
    m_committed.clear();
    setText(QString());
    m_levels = silentBars();
    emit levelsChanged(m_levels);
    m_quickFailures = 0;
    setActive(true);
    listen(language);
}

void Dictation::switchTo(const QString &language) {
    if (!m_active || m_finishing)
        return;
    // What was heard so far becomes the committed prefix, and the new language's transcript is
    // appended after it.
    m_committed = m_text;
    m_quickFailures = 0;
    listen(language);
}

void Dictation::finish(Completion completion) {
    if (!completion)
        completion = [](const QString &) {};
    // With nothing active the completion runs at once with the current text.
    if (!m_active) {
        completion(m_text.trimmed());
        return;
    }
    const bool alreadyPending = bool(m_finishing);
    m_finishing = std::move(completion);
    // A second finish only replaces the completion; only the latest one is called.
    if (alreadyPending)
        return; // the first finish already ended the audio and set the deadline
    m_audio->stop();
    // Ending the audio lets the recognizer send a final result; the deadline delivers anyway if
    // none arrives in time.
    m_recognizer->endAudio();
    m_deadline.start(m_timings.dictationFinishDeadline);
}

void Dictation::stop() {
    // Raising the round makes any result already on its way from the cancelled round fail the
    // round check.
    ++m_round;
    m_audio->stop();
    m_recognizer->cancel();
    setActive(false);
}

void Dictation::listen(const QString &language) {
    m_recognizer->cancel();
    setLanguage(language);
    const std::optional<SpeechModel> model = modelFor(language);
    if (!model) {
        // report() returns false when the handler deleted this object, so nothing further may be
        // touched.
        if (!report(cannotListenSentence(language)))
            return;
        stop();
        return;
    }
    // A new number for each round, so results of the round cancelled above are ignored.
    ++m_round;
    m_roundStartedAt = m_clock();
    m_roundHeardSomething = false;
    m_recognizer->startRound(m_round, *model);
    startAudio();
}

void Dictation::startAudio() {
    // The microphone keeps running across rounds; only the recognizer restarts.
    if (m_audio->isRunning())
        return;
    QString error;
    if (!m_audio->start(m_recognizer->audioConsumer(), &error))
        microphoneFailed(error);
}

void Dictation::microphoneFailed(const QString &reason) {
    qCCritical(lcDictation, "Microphone didn't start: %s", qUtf8Printable(reason));
    m_audio->stop();
    if (!report(microphoneSentence()))
        return;
    stop();
}

void Dictation::inputDevicesChanged() {
    updateAvailability();
    if (m_audio->isRunning() && !m_audio->hasInputDevice())
        microphoneFailed(QStringLiteral("the input device went away"));
}

void Dictation::handleResult(const SpeechResult &result) {
    if (result.round != m_round)
        return;
    if (result.hasTranscription) {
        m_roundHeardSomething = true;
        setText(joined(m_committed, result.transcription));
    }
    // Partial results only update the text; a final or failed result ends the round.
    if (!result.isFinal && !result.failed)
        return;
    if (m_finishing) {
        deliver();
        return;
    }
    if (!m_active)
        return;
    if (result.failed) {
        // A failure counts as quick when the round heard nothing and failed inside the failure
        // window. The counter resets after any slower failure or any success, so two quick
        // failures in a row stop dictation.
        const bool quick = !m_roundHeardSomething &&
                           m_clock() - m_roundStartedAt < m_timings.dictationFailureWindow;
        m_quickFailures = quick ? m_quickFailures + 1 : 0;
        qCWarning(lcDictation, "Recognition round failed in %s", qUtf8Printable(m_language));
        if (m_quickFailures >= 2) {
            // A recognizer that fails at once would otherwise start round after round for ever.
            if (!report(cannotListenSentence(m_language)))
                return;
            stop();
            return;
        }
    } else {
        m_quickFailures = 0;
    }
    // Commits this round's text so the next round appends to it, then listens again in the same
    // language.
    m_committed = m_text;
    listen(m_language);
}

void Dictation::hear(float level) {
    // Levels arriving between bars are kept as their loudest.
    m_loudest = std::max(m_loudest, level);
    const auto now = m_clock();
    if (m_lastBarAt && now - *m_lastBarAt < m_timings.dictationBarInterval)
        return;
    m_lastBarAt = now;
    const float newest = m_levels.isEmpty() ? 0.0f : m_levels.constLast();
    m_levels.removeFirst();
    // The new bar moves 60% of the way from the last bar to the loudest level, e.g. from 0.2
    // towards 0.7 gives 0.5. Removing first and appending keeps the bar count unchanged.
    m_levels.append(newest + (m_loudest - newest) * 0.6f);
    m_loudest = 0;
    emit levelsChanged(m_levels);
}

void Dictation::deliver() {
    if (!m_finishing)
        return;
    // Taken out before anything else, so a reentrant finish or deliver finds no completion
    // pending.
    const Completion completion = std::move(m_finishing);
    m_finishing = nullptr;
    m_deadline.stop();
    const QString text = m_text.trimmed();
    const QPointer<Dictation> alive(this);
    // stop() emits activeChanged, whose receivers may delete this object, so the completion is
    // called only if it survives.
    stop();
    if (!alive)
        return;
    completion(text);
}

bool Dictation::report(const QString &sentence) {
    if (!m_onProblem)
        return true;
    const QPointer<Dictation> alive(this);
    // Copied, so the handler can replace or clear m_onProblem while running.
    const ProblemHandler handler = m_onProblem;
    handler(sentence);
    return !alive.isNull();
}

std::optional<SpeechModel> Dictation::modelFor(const QString &language) const {
    const std::optional<SpeechLocale> locale = SpeechLocales::speechLocale(
        language, m_environment.systemLocale, SpeechLocales::localesOf(m_environment.models));
    if (!locale)
        return std::nullopt;
    // The first installed model whose locale matches is used.
    for (const SpeechModel &model : m_environment.models)
        if (model.locale == *locale)
            return model;
    return std::nullopt;
}

// Setters emit only on a real change, so repeated calls are silent.
void Dictation::setActive(bool active) {
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged(active);
}

void Dictation::setLanguage(const QString &language) {
    if (m_language == language)
        return;
    m_language = language;
    emit languageChanged(language);
}

void Dictation::setText(const QString &text) {
    if (m_text == text)
        return;
    m_text = text;
    emit textChanged(text);
}

void Dictation::updateAvailability() {
    // Available needs at least one installed model and an input device; the signal fires only when
    // this changes.
    const bool available = !m_environment.models.isEmpty() && m_audio->hasInputDevice();
    if (available == m_available)
        return;
    m_available = available;
    emit availableChanged(available);
}
