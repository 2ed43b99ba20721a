// The default microphone through Qt Multimedia, read on a thread of its own: samples go from
// there straight to the recognizer's consumer, and only levels come to the GUI thread, the loudest
// block of 1024 samples at most once per level interval. Part of the dictation module.
#pragma once

#include "Dictation/AudioSource.h"

#include <QThread>

class AudioCapture;

class QtAudioSource final : public AudioSource {
    Q_OBJECT
public:
    explicit QtAudioSource(QObject *parent = nullptr);
    // Closes the microphone and ends the thread.
    ~QtAudioSource() override;

    // Asks Qt Multimedia afresh; the backend keeps a cached answer for the GUI.
    bool hasInputDevice() const override;
    bool start(std::shared_ptr<AudioConsumer> consumer, QString *error) override;
    void stop() override;
    bool isRunning() const override { return m_running; }

private:
    friend class AudioCapture;
    // A delivery posted by the audio thread for the session's mailbox.
    void takeLevel(const std::shared_ptr<LevelMailbox> &mailbox);

    QThread m_thread;
    AudioCapture *m_capture; // lives on m_thread
    quint64 m_session = 0;
    std::shared_ptr<LevelMailbox> m_mailbox; // the running session's
    bool m_running = false;
};
