// The entry of the dictation module: the backend over Qt Multimedia and pocketsphinx, with one
// watch on the input devices for the whole program.
#include "Dictation/DictationBackend.h"
#include "Dictation/Module/PocketSphinxRecognizer.h"
#include "Dictation/Module/QtAudioSource.h"

#include <QAudioDevice>
#include <QMediaDevices>

namespace {

// The backend the module's factory hands out; it keeps whether a default audio input exists, so
// hasInputDevice() answers without waiting, and refreshes that flag whenever Qt Multimedia reports
// inputs coming or going.
class ModuleBackend final : public DictationBackend {
public:
    ModuleBackend() : m_hasInput(!QMediaDevices::defaultAudioInput().isNull()) {
        // The lambda's context object is m_devices, so the connection goes away with this backend.
        QObject::connect(&m_devices, &QMediaDevices::audioInputsChanged, &m_devices, [this] {
            m_hasInput = !QMediaDevices::defaultAudioInput().isNull();
            // No handler is set until setInputDevicesChanged() is called; changes before that only
            // update the flag.
            if (m_changed)
                m_changed();
        });
    }

    bool hasInputDevice() const override { return m_hasInput; }
    void setInputDevicesChanged(std::function<void()> handler) override { m_changed = std::move(handler); }
    std::unique_ptr<AudioSource> createAudioSource() override { return std::make_unique<QtAudioSource>(); }
    std::unique_ptr<SpeechRecognizer> createRecognizer() override {
        return std::make_unique<PocketSphinxRecognizer>();
    }

private:
    QMediaDevices m_devices;
    bool m_hasInput;
    std::function<void()> m_changed;
};

} // namespace

// Its name is the one VERBLY_DICTATION_FACTORY resolves; it returns null on a version mismatch,
// otherwise a new backend the caller owns.
extern "C" Q_DECL_EXPORT DictationBackend *verbly_dictation_backend(int version) {
    if (version != DictationBackend::version)
        return nullptr;
    return new ModuleBackend;
}
