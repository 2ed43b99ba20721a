// Speech-to-text input of one conversation. Listens in rounds: every final result (or error) of
// the recognizer closes one round and the next starts at once, so the user can speak for as long
// as they like; what earlier rounds heard is kept. The transcript and the level bars are
// published as signals on the GUI thread.
#pragma once

#include "Dictation/AudioSource.h"
#include "Dictation/SpeechLocales.h"
#include "Dictation/SpeechRecognizer.h"
#include "Timings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Dictation : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(const QString &text)>;
    using ProblemHandler = std::function<void(const QString &sentence)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int barCount = 28;

    // What the computer offers: its locale and the installed recognizer models.
    struct Environment {
        std::optional<SpeechLocale> systemLocale;
        QList<SpeechModel> models;
        static Environment current();
    };

    // The real thing: pocketsphinx and the default microphone from the dictation module, the
    // installed models. Unavailable until the module has loaded (DictationModule::load()).
    explicit Dictation(QObject *parent = nullptr);
    Dictation(std::unique_ptr<SpeechRecognizer> recognizer, std::unique_ptr<AudioSource> audio,
              Environment environment, Timings timings = {}, Clock clock = {}, QObject *parent = nullptr);
    // Closes the microphone and ends the recognizer; a pending finish is dropped uncalled.
    ~Dictation() override;

    // Listening or finishing.
    [[nodiscard]] bool isActive() const { return m_active; }
    // The language the current or last round listens in.
    [[nodiscard]] const QString &language() const { return m_language; }
    // Everything heard since start().
    [[nodiscard]] const QString &text() const { return m_text; }
    // The level bars, each 0...1, oldest first; always barCount of them.
    [[nodiscard]] const QList<float> &levels() const { return m_levels; }
    // A recognizer model and an input device exist; without them the microphone is not offered.
    [[nodiscard]] bool isAvailable() const { return m_available; }

    // Receives a finished sentence for the user when dictation cannot start or go on.
    void setOnProblem(ProblemHandler handler) { m_onProblem = std::move(handler); }
    [[nodiscard]] const ProblemHandler &onProblem() const { return m_onProblem; }

    // The completion of a pending finish; clear it before stop() to abandon a dictation so
    // that nothing is delivered later.
    [[nodiscard]] const Completion &finishing() const { return m_finishing; }
    void setFinishing(Completion completion) { m_finishing = std::move(completion); }

    // Starts afresh in the language (a pending finish gets its text first). Returns at once.
    void start(const QString &language);
    // While listening: keeps what was heard and listens on in the other language.
    void switchTo(const QString &language);
    // The completion gets the dictated text, trimmed, exactly once: at once when idle, otherwise
    // when the recognizer has settled or at the deadline, whichever comes first.
    void finish(Completion completion);
    // Ends dictation at once without delivering; a pending finish stays pending.
    void stop();

    // The recognizer locale for a language name on this computer, if any.
    static std::optional<SpeechLocale> speechLocale(QStringView language);
    // The languages to offer for dictation on this computer.
    static QStringList languageOptions(QStringView conversation, QStringView translationLanguage,
                                       QStringView chosen);

    static QString permissionSentence();
    static QString cannotListenSentence(const QString &language);
    static QString microphoneSentence();

signals:
    void activeChanged(bool active);
    void languageChanged(const QString &language);
    void textChanged(const QString &text);
    void levelsChanged(const QList<float> &levels);
    void availableChanged(bool available);

private:
    [[nodiscard]] bool authorized() const;
    void listen(const QString &language);
    void startAudio();
    void hear(float level);
    void deliver();
    void handleResult(const SpeechResult &result);
    void microphoneFailed(const QString &reason);
    void inputDevicesChanged();
    // Calls onProblem; false when that destroyed this object.
    [[nodiscard]] bool report(const QString &sentence);
    [[nodiscard]] std::optional<SpeechModel> modelFor(const QString &language) const;
    void setActive(bool active);
    void setLanguage(const QString &language);
    void setText(const QString &text);
    void updateAvailability();

    std::unique_ptr<SpeechRecognizer> m_recognizer;
    std::unique_ptr<AudioSource> m_audio;
    Environment m_environment;
    Timings m_timings;
    Clock m_clock;
    QTimer m_deadline;

    bool m_active = false;
    QString m_language;
    QString m_text;
    QList<float> m_levels;
    bool m_available = false;
    ProblemHandler m_onProblem;
    Completion m_finishing;

    QString m_committed;
    qint64 m_round = 0;
    float m_loudest = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastBarAt;

    // Rounds that failed in a row soon after they started, before any result.
    std::chrono::steady_clock::time_point m_roundStartedAt;
    bool m_roundHeardSomething = false;
    int m_quickFailures = 0;
};
