#include "Dictation/DictationModule.h"

#include "Logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <mutex>

namespace {

// The microphone until the backend has arrived: no input device; then the backend's microphone,
// made when first started.
class ModuleAudioSource final : public AudioSource {
public:
    explicit ModuleAudioSource(DictationModule *module) : m_module(module) {
        connect(module, &DictationModule::inputDevicesChanged, this, &AudioSource::inputDevicesChanged);
    }

    bool hasInputDevice() const override { return m_module && m_module->hasInputDevice(); }

    bool start(std::shared_ptr<AudioConsumer> consumer, QString *error) override {
        if (!m_real && m_module && m_module->backend()) {
            m_real = m_module->backend()->createAudioSource();
            if (m_real) {
                connect(m_real.get(), &AudioSource::levelHeard, this, &AudioSource::levelHeard);
                connect(m_real.get(), &AudioSource::failed, this, &AudioSource::failed);
            }
        }
        if (!m_real) {
            if (error)
                *error = QStringLiteral("dictation is not available");
            return false;
        }
        m_real->setLevelInterval(levelInterval());
        return m_real->start(std::move(consumer), error);
    }

    void stop() override {
        if (m_real)
            m_real->stop();
    }

    bool isRunning() const override { return m_real && m_real->isRunning(); }

private:
    QPointer<DictationModule> m_module;
    std::unique_ptr<AudioSource> m_real;
};

// The recognizer until the backend has arrived: hears nothing and says nothing; then the
// backend's recognizer, made for the first round.
class ModuleRecognizer final : public SpeechRecognizer {
public:
    explicit ModuleRecognizer(DictationModule *module) : m_module(module) {}

    void startRound(qint64 round, const SpeechModel &model) override {
        if (!bind())
            return;
        m_real->setPartialInterval(partialInterval());
        m_real->startRound(round, model);
    }
    void endAudio() override {
        if (m_real)
            m_real->endAudio();
    }
    void cancel() override {
        if (m_real)
            m_real->cancel();
    }
    std::shared_ptr<AudioConsumer> audioConsumer() override { return bind() ? m_real->audioConsumer() : nullptr; }

private:
    bool bind() {
        if (!m_real && m_module && m_module->backend()) {
            m_real = m_module->backend()->createRecognizer();
            if (m_real)
                connect(m_real.get(), &SpeechRecognizer::resultReady, this, &SpeechRecognizer::resultReady);
        }
        return bool(m_real);
    }

    QPointer<DictationModule> m_module;
    std::unique_ptr<SpeechRecognizer> m_real;
};

} // namespace

// Carries the loader's answer from the worker thread back to a module that may be gone by then.
struct DictationModule::Relay {
    std::mutex mutex;
    DictationModule *receiver = nullptr;
};

DictationModule *DictationModule::instance() {
    // Owned by the application object, so that the backend goes before the libraries' own
    // clean-up; with no application there is nothing to load for.
    static QPointer<DictationModule> module;
    if (!module)
        module = new DictationModule(defaultPath(), QCoreApplication::instance());
    return module;
}

QString DictationModule::defaultPath() {
    const QString programFolder = QCoreApplication::applicationDirPath();
#ifdef VERBLY_DICTATION_MODULE_BUILD_PATH
    // The program, its tests and benchmarks run from the build folder use the module as built.
    const QString buildFolder = QFileInfo(QStringLiteral(VERBLY_BUILD_FOLDER)).canonicalFilePath();
    if (!buildFolder.isEmpty() && (programFolder == buildFolder || programFolder.startsWith(buildFolder + u'/')))
        return QStringLiteral(VERBLY_DICTATION_MODULE_BUILD_PATH);
#endif
    return QDir::cleanPath(programFolder + u'/' + QStringLiteral(VERBLY_DICTATION_MODULE_RELATIVE_PATH));
}

DictationModule::DictationModule(QString path, QObject *parent) : QObject(parent), m_path(std::move(path)) {}

DictationModule::DictationModule(DictationBackendFactory factory, QObject *parent)
    : QObject(parent), m_inProcess(factory) {}

DictationModule::~DictationModule() {
    if (m_relay) {
        const std::lock_guard lock(m_relay->mutex);
        m_relay->receiver = nullptr;
    }
}

void DictationModule::load() {
    if (m_state != State::notLoaded)
        return;
    m_state = State::loading;
    if (m_inProcess) {
        QTimer::singleShot(0, this, [this] { arrived(m_inProcess, QString()); });
        return;
    }
    // Loading the module maps Qt Multimedia, pocketsphinx and some twenty libraries below them:
    // that happens on a worker thread, and only the backend is made here.
    auto relay = std::make_shared<Relay>();
    relay->receiver = this;
    m_relay = relay;
    QThreadPool::globalInstance()->start([relay, path = m_path] {
        QLibrary library(path);
        library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        DictationBackendFactory factory = nullptr;
        if (library.load())
            factory = reinterpret_cast<DictationBackendFactory>(library.resolve(VERBLY_DICTATION_FACTORY));
        // The library stays loaded for the rest of the process, whatever happens to this object.
        const QString error = factory ? QString() : library.errorString();
        const std::lock_guard lock(relay->mutex);
        if (DictationModule *receiver = relay->receiver)
            QMetaObject::invokeMethod(
                receiver, [receiver, factory, error] { receiver->arrived(factory, error); }, Qt::QueuedConnection);
    });
}

void DictationModule::arrived(DictationBackendFactory factory, const QString &error) {
    m_relay.reset();
    DictationBackend *backend = factory ? factory(DictationBackend::version) : nullptr;
    if (!backend) {
        m_state = State::unavailable;
        const QString reason =
            factory ? QStringLiteral("%1 does not offer interface version %2").arg(m_path).arg(DictationBackend::version)
                    : error;
        qCWarning(lcDictation, "Dictation is unavailable: %s", qUtf8Printable(reason));
        emit stateChanged(m_state);
        return;
    }
    m_backend.reset(backend);
    m_backend->setInputDevicesChanged([this] { emit inputDevicesChanged(); });
    m_state = State::loaded;
    emit stateChanged(m_state);
    emit inputDevicesChanged();
}

std::unique_ptr<AudioSource> DictationModule::createAudioSource() {
    return std::make_unique<ModuleAudioSource>(this);
}

std::unique_ptr<SpeechRecognizer> DictationModule::createRecognizer() {
    return std::make_unique<ModuleRecognizer>(this);
}
