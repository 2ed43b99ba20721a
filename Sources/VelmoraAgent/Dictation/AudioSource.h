// The microphone behind dictation: 16 kHz mono samples go straight to a consumer on the audio
// side; the levels of the blocks reach the GUI thread, the loudest of them at most once per level
// interval.
#pragma once

#include "Dictation/AudioLevel.h"
#include "Dictation/SpeechRecognizer.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

// Lives on the GUI thread, and so do its signals.
class AudioSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // True when an input device exists to listen with.
    [[nodiscard]] virtual bool hasInputDevice() const = 0;
    // Starts listening; false with a reason when the input cannot start.
    virtual bool start(std::shared_ptr<AudioConsumer> consumer, QString *error) = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool isRunning() const = 0;

    // How often at most levels are handed to the GUI thread, from the next start() on; each one
    // is the loudest block since the one before. Zero: every block.
    void setLevelInterval(std::chrono::milliseconds interval) { m_levelInterval = interval; }
    [[nodiscard]] std::chrono::milliseconds levelInterval() const { return m_levelInterval; }

signals:
    // The loudest level since the last one, 0...1.
    void levelHeard(float level);
    // The input stopped by itself (an error, the device went away); the source is stopped.
    void failed(const QString &reason);
    // Input devices came or went.
    void inputDevicesChanged();

private:
    std::chrono::milliseconds m_levelInterval{0};
};
