// The recognizer on pocketsphinx. Decoding runs on a worker thread of its own: the model loads
// there, microphone samples are queued to it straight from the audio thread (samples that arrive
// while the model loads wait in the queue), and results come back to the GUI thread queued.
// One round is one utterance: it ends when speech turns into silence or when the audio ends. Part
// of the dictation module.
#pragma once

#include "Dictation/SpeechRecognizer.h"

#include <memory>
#include <thread>

class PocketSphinxRecognizer final : public SpeechRecognizer {
    Q_OBJECT
public:
    explicit PocketSphinxRecognizer(QObject *parent = nullptr);
    // Ends the worker; no result arrives afterwards.
    ~PocketSphinxRecognizer() override;

    void startRound(qint64 round, const SpeechModel &model) override;
    void endAudio() override;
    void cancel() override;
    std::shared_ptr<AudioConsumer> audioConsumer() override;

    struct Queue;

private:
    void ensureWorker();

    std::shared_ptr<Queue> m_queue;
    std::thread m_worker;
};
