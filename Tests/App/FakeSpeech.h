// Stand-ins for the microphone and the speech recognizer, with their state kept where the test
// can read it after the dictation has deleted them.
#pragma once

#include "Dictation/Dictation.h"

#include <QString>
#include <memory>

// The test and the fake source share this record, so the test can still read it after the
// dictation deletes the source. Setting hasDevice or failStart steers what start does.
struct AudioState {
    bool hasDevice = true;
    bool failStart = false;
    bool running = false;
    int starts = 0;
    bool destroyed = false;
};

class FakeAudioSource final : public AudioSource {
public:
    explicit FakeAudioSource(std::shared_ptr<AudioState> state) : m_state(std::move(state)) {}
    ~FakeAudioSource() override {
        m_state->running = false;
        m_state->destroyed = true;
    }
    bool hasInputDevice() const override { return m_state->hasDevice; }
    // Every attempt is counted, failed ones too. The attempt fails with "no input" when failStart
    // is set or no device is present, and running then stays false.
    bool start(std::shared_ptr<AudioConsumer>, QString *error) override {
        ++m_state->starts;
        if (m_state->failStart || !m_state->hasDevice) {
            *error = QStringLiteral("no input");
            return false;
        }
        m_state->running = true;
        return true;
    }
    void stop() override { m_state->running = false; }
    bool isRunning() const override { return m_state->running; }

    void hearLevel(float level) { emit levelHeard(level); }
    // running is cleared before failed is emitted, so a handler that checks isRunning already sees
    // the stream as down.
    void breakDown() {
        m_state->running = false;
        emit failed(QStringLiteral("stream error"));
    }
    void setDevicePresent(bool present) {
        m_state->hasDevice = present;
        emit inputDevicesChanged();
    }

private:
    std::shared_ptr<AudioState> m_state;
};

// rounds and models grow together, one entry each per startRound, so index i of both lists
// describes the same round.
struct RecognizerState {
    QList<qint64> rounds;
    QList<SpeechModel> models;
    int endAudioCalls = 0;
    int cancels = 0;
    bool destroyed = false;
};

class FakeRecognizer final : public SpeechRecognizer {
public:
    explicit FakeRecognizer(std::shared_ptr<RecognizerState> state) : m_state(std::move(state)) {}
    ~FakeRecognizer() override { m_state->destroyed = true; }
    void startRound(qint64 round, const SpeechModel &model) override {
        m_state->rounds.append(round);
        m_state->models.append(model);
    }
    void endAudio() override { ++m_state->endAudioCalls; }
    void cancel() override { ++m_state->cancels; }
    // Returns no consumer; the fake source's start ignores the one it is given.
    std::shared_ptr<AudioConsumer> audioConsumer() override { return {}; }

    // The last round started, or -1 before any round has started.
    qint64 currentRound() const { return m_state->rounds.value(m_state->rounds.size() - 1, -1); }
    // A negative round sends the result for the latest round; passing a number lets a test send a
    // result for an older round.
    void partial(const QString &text, qint64 round = -1) {
        emit resultReady({round < 0 ? currentRound() : round, true, text, false, false});
    }
    void final(const QString &text, qint64 round = -1) {
        emit resultReady({round < 0 ? currentRound() : round, true, text, true, false});
    }
    void error(qint64 round = -1) { emit resultReady({round < 0 ? currentRound() : round, false, {}, true, true}); }

private:
    std::shared_ptr<RecognizerState> m_state;
};
