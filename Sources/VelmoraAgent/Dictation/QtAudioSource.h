// The default microphone through Qt Multimedia, read on a thread of its own: samples go from
// there straight to the recognizer's consumer, and only the level of each block of 1024
// samples comes to the GUI thread.
#pragma once

#include "Dictation/AudioSource.h"

#include <QMediaDevices>
#include <QThread>

class AudioCapture;

class QtAudioSource final : public AudioSource {
    Q_OBJECT
public:
    explicit QtAudioSource(QObject *parent = nullptr);
    // Closes the microphone and ends the thread.
    ~QtAudioSource() override;

    bool hasInputDevice() const override;
    bool start(std::shared_ptr<AudioConsumer> consumer, QString *error) override;
    void stop() override;
    bool isRunning() const override { return m_running; }

private:
    QMediaDevices m_devices;
    QThread m_thread;
    AudioCapture *m_capture; // lives on m_thread
    quint64 m_session = 0;
    bool m_running = false;
};
