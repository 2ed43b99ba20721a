// What the dictation module (verbly-dictation, loaded at run time) offers the program: the real
// microphone, the pocketsphinx recognizer and a watch on the input devices. The program reaches
// it through one C function of the module, so that Qt Multimedia and pocketsphinx are loaded
// only when dictation is wanted, never at start-up.
#pragma once

#include "Dictation/AudioSource.h"
#include "Dictation/SpeechRecognizer.h"

#include <functional>
#include <memory>

// Lives on the GUI thread; everything is called there.
class DictationBackend {
public:
    // Raised whenever this interface, AudioSource or SpeechRecognizer changes shape.
    static constexpr int version = 1;

    virtual ~DictationBackend() = default;

    // True when an input device exists to listen with; known without waiting.
    [[nodiscard]] virtual bool hasInputDevice() const = 0;
    // Called whenever input devices come or go.
    virtual void setInputDevicesChanged(std::function<void()> handler) = 0;
    // The default microphone; opens nothing until started.
    [[nodiscard]] virtual std::unique_ptr<AudioSource> createAudioSource() = 0;
    // A recognizer; its decoding thread starts with the first round.
    [[nodiscard]] virtual std::unique_ptr<SpeechRecognizer> createRecognizer() = 0;
};

// The module's one exported function: a new backend owned by the caller, or null when the
// module does not speak this version of the interface.
extern "C" {
using DictationBackendFactory = DictationBackend *(*)(int version);
}
#define VERBLY_DICTATION_FACTORY "verbly_dictation_backend"
