// The microphone behind dictation: 16 kHz mono samples go straight to a consumer on the audio
// side; the level of each block reaches the GUI thread.
#pragma once

#include "Dictation/SpeechRecognizer.h"

#include <QObject>
#include <QString>
#include <memory>

// The level of a block of samples, 0...1: the root mean square of the samples scaled to -1...1, in
// decibels, mapped so that -50 dBFS and below give 0 and -10 dBFS and above give 1.
float audioLevel(const qint16 *samples, qsizetype count);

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

signals:
    // The level of the latest block, 0...1.
    void levelHeard(float level);
    // The input stopped by itself (an error, the device went away); the source is stopped.
    void failed(const QString &reason);
    // Input devices came or went.
    void inputDevicesChanged();
};
