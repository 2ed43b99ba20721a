// The dictation module (verbly-dictation) as the program sees it: loaded on a worker thread when
// dictation is first wanted, its backend then created on the GUI thread. Until it has arrived, and
// for good when it is missing or broken, dictation is unavailable: the microphone and recognizer
// handed out here (which bind to the backend once it arrives) report no input device, and their
// inputDevicesChanged() tells the dictation when that changes.
#pragma once

#include "Dictation/DictationBackend.h"

#include <QObject>
#include <QString>
#include <memory>

class DictationModule : public QObject {
    Q_OBJECT
public:
    enum class State { notLoaded, loading, loaded, unavailable };

    // The program's module, at its fixed place.
    static DictationModule *instance();
    // Where the program's module is: beside the program's private files when installed, the
    // module's build location when the program runs from its build folder. Never taken from
    // the environment.
    static QString defaultPath();

    // A module at the path (tests: a missing or broken one).
    explicit DictationModule(QString path, QObject *parent = nullptr);
    // A backend made in process (tests and benchmarks); load() calls the factory.
    explicit DictationModule(DictationBackendFactory factory, QObject *parent = nullptr);
    ~DictationModule() override;

    // Starts loading unless that has begun; returns at once.
    void load();
    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] const QString &path() const { return m_path; }
    // The backend once loaded, else null.
    [[nodiscard]] DictationBackend *backend() const { return m_backend.get(); }
    [[nodiscard]] bool hasInputDevice() const { return m_backend && m_backend->hasInputDevice(); }

    // A microphone and a recognizer that work through the backend once it has arrived.
    [[nodiscard]] std::unique_ptr<AudioSource> createAudioSource();
    [[nodiscard]] std::unique_ptr<SpeechRecognizer> createRecognizer();

signals:
    // The module has loaded or turned out unavailable.
    void stateChanged(DictationModule::State state);
    // Input devices came or went, also when the module arrives.
    void inputDevicesChanged();

private:
    void arrived(DictationBackendFactory factory, const QString &error);

    QString m_path;
    DictationBackendFactory m_inProcess = nullptr;
    struct Relay;
    std::shared_ptr<Relay> m_relay; // while loading
    State m_state = State::notLoaded;
    std::unique_ptr<DictationBackend> m_backend;
};
