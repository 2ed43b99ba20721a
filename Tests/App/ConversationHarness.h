// A conversation screen on a repository wired to the local fake service and web translator,
// with a dictation driven by a fake recognizer and a fake microphone.
#pragma once

#include "Conversation/ConversationView.h"
#include "Dictation/Dictation.h"
#include "RepositoryHarness.h"
#include "Shell/AppModel.h"

#include <QTest>
#include <memory>

struct FakeMicrophoneState {
    bool hasDevice = true;
    bool running = false;
    bool destroyed = false;
};

class FakeMicrophone final : public AudioSource {
public:
    explicit FakeMicrophone(std::shared_ptr<FakeMicrophoneState> state) : m_state(std::move(state)) {}
    ~FakeMicrophone() override {
        m_state->running = false;
        m_state->destroyed = true;
    }
    bool hasInputDevice() const override { return m_state->hasDevice; }
    bool start(std::shared_ptr<AudioConsumer>, QString *error) override {
        if (!m_state->hasDevice) {
            *error = QStringLiteral("no input");
            return false;
        }
        m_state->running = true;
        return true;
    }
    void stop() override { m_state->running = false; }
    bool isRunning() const override { return m_state->running; }
    void hearLevel(float level) { emit levelHeard(level); }

private:
    std::shared_ptr<FakeMicrophoneState> m_state;
};

struct FakeRecognizerState {
    QList<qint64> rounds;
    QList<SpeechModel> models;
    int endAudioCalls = 0;
};

class FakeSpeechRecognizer final : public SpeechRecognizer {
public:
    explicit FakeSpeechRecognizer(std::shared_ptr<FakeRecognizerState> state) : m_state(std::move(state)) {}
    void startRound(qint64 round, const SpeechModel &model) override {
        m_state->rounds.append(round);
        m_state->models.append(model);
    }
    void endAudio() override { ++m_state->endAudioCalls; }
    void cancel() override {}
    std::shared_ptr<AudioConsumer> audioConsumer() override { return {}; }
    qint64 currentRound() const { return m_state->rounds.value(m_state->rounds.size() - 1, -1); }
    void partial(const QString &text) { emit resultReady({currentRound(), true, text, false, false}); }
    void final(const QString &text) { emit resultReady({currentRound(), true, text, true, false}); }

private:
    std::shared_ptr<FakeRecognizerState> m_state;
};

inline SpeechModel speechModel(const QString &language, const QString &region) {
    const QString id = language + u'-' + region.toLower();
    return {SpeechLocale{language, region}, u"/models/"_qs + id, u"/models/"_qs + id + u".lm.bin"_qs,
            u"/models/"_qs + id + u".dict"_qs};
}

struct ConversationRig {
    RepositoryHarness harness;
    AppModel model;
    std::shared_ptr<FakeMicrophoneState> microphone = std::make_shared<FakeMicrophoneState>();
    std::shared_ptr<FakeRecognizerState> recognizerState = std::make_shared<FakeRecognizerState>();
    QPointer<FakeSpeechRecognizer> recognizer;
    QPointer<FakeMicrophone> audio;
    std::unique_ptr<ConversationView> view;

    // models: the recognizers installed (English only by default).
    ConversationRig(const StoredState &state, const QString &botId,
                    QList<SpeechModel> models = {speechModel(u"en"_qs, u"US"_qs)}, bool hasDevice = true)
        : harness(state), model(*harness.repository, harness.timings) {
        microphone->hasDevice = hasDevice;
        view = std::make_unique<ConversationView>(harness.repository.get(), &model, botId, nullptr,
                                                  speech(models), harness.timings);
    }

    ConversationView::Speech speech(const QList<SpeechModel> &models) {
        ConversationView::Speech speech;
        speech.environment.systemLocale = SpeechLocale{u"en"_qs, u"US"_qs};
        speech.environment.models = models;
        speech.make = [this, environment = speech.environment] {
            auto fakeRecognizer = std::make_unique<FakeSpeechRecognizer>(recognizerState);
            auto fakeAudio = std::make_unique<FakeMicrophone>(microphone);
            recognizer = fakeRecognizer.get();
            audio = fakeAudio.get();
            Timings timings;
            timings.dictationFinishDeadline = std::chrono::milliseconds(60);
            return std::make_unique<Dictation>(std::move(fakeRecognizer), std::move(fakeAudio), environment,
                                               timings);
        };
        return speech;
    }

    ChatRepository &repository() { return *harness.repository; }
    // Shows the screen at a size and waits for its first refresh and scroll.
    void show(QSize size = {700, 600}) {
        view->resize(size);
        view->show();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};
