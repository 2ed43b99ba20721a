// The recognizer behind dictation: it listens in rounds, and every result names its round so
// that the dictation can drop what belongs to a round it has left.
#pragma once

#include "Dictation/SpeechLocales.h"

#include <QObject>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <memory>

// Where microphone samples go. Called on the audio thread; must never wait for the GUI thread.
class AudioConsumer {
public:
    virtual ~AudioConsumer() = default;
    // 16 kHz mono samples.
    virtual void consume(const qint16 *samples, qsizetype count) = 0;
};

struct SpeechResult {
    qint64 round = 0;
    bool hasTranscription = false;
    QString transcription;
    bool isFinal = false;
    bool failed = false;
};

// Lives on the GUI thread, and so do its results.
class SpeechRecognizer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Ends any earlier round and listens for the next utterance with the model.
    virtual void startRound(qint64 round, const SpeechModel &model) = 0;
    // No more audio comes for the current round: settle and give its final result.
    virtual void endAudio() = 0;
    // Drops the current round; it gives no further results.
    virtual void cancel() = 0;
    // The audio input hands its samples here, on its own thread.
    virtual std::shared_ptr<AudioConsumer> audioConsumer() = 0;

    // How often at most a round's partial results are handed to the GUI thread, from the next
    // round on; a partial result held back is replaced by a newer one or by the final result.
    // Zero: every one.
    void setPartialInterval(std::chrono::milliseconds interval) { m_partialInterval = interval; }
    [[nodiscard]] std::chrono::milliseconds partialInterval() const { return m_partialInterval; }

signals:
    void resultReady(const SpeechResult &result);

private:
    std::chrono::milliseconds m_partialInterval{0};
};
