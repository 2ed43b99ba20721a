// The dictation module: the program finds and loads the built module off the GUI thread, a
// missing or broken module leaves dictation unavailable without harm, the conversation screen
// asks for the module only after it has been painted and shows the microphone once it arrives,
// and the program itself links neither Qt Multimedia nor pocketsphinx.
#include "ConversationHarness.h"
#include "Dictation/DictationModule.h"
#include "Fixtures.h"
#include "Theme/IconButton.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include "AppTestMain.h"

namespace {

std::shared_ptr<AudioState> fakeMicrophone;
std::shared_ptr<RecognizerState> fakeRecognizerState;

// A backend with the test's fake microphone and recognizer.
class FakeBackend final : public DictationBackend {
public:
    bool hasInputDevice() const override { return fakeMicrophone->hasDevice; }
    void setInputDevicesChanged(std::function<void()> handler) override { changed = std::move(handler); }
    std::unique_ptr<AudioSource> createAudioSource() override {
        return std::make_unique<FakeAudioSource>(fakeMicrophone);
    }
    std::unique_ptr<SpeechRecognizer> createRecognizer() override {
        return std::make_unique<FakeRecognizer>(fakeRecognizerState);
    }
    std::function<void()> changed;
};

DictationBackend *fakeFactory(int version) {
    return version == DictationBackend::version ? new FakeBackend : nullptr;
}

Dictation::Environment englishOnly() {
    return {SpeechLocale{u"en"_qs, u"US"_qs}, {speechModel(u"en"_qs, u"US"_qs)}};
}

void waitWhileLoading(const DictationModule &module) {
    QTRY_VERIFY_WITH_TIMEOUT(module.state() != DictationModule::State::loading, 30000);
}

} // namespace

class TestDictationModule : public QObject {
    Q_OBJECT
private slots:
    void init();
    void loadsTheBuiltModule();
    void unusableModuleLeavesDictationUnavailable_data();
    void unusableModuleLeavesDictationUnavailable();
    void microphoneAppearsWhenTheModuleArrives();
    void programLinksNeitherMultimediaNorPocketsphinx();

private:
    QTemporaryDir m_scratch;
};

void TestDictationModule::init() {
    fakeMicrophone = std::make_shared<AudioState>();
    fakeRecognizerState = std::make_shared<RecognizerState>();
}

void TestDictationModule::loadsTheBuiltModule() {
    const QString path = DictationModule::defaultPath();
    QCOMPARE(QFileInfo(path).fileName(), u"verbly-dictation.so"_qs);
    QVERIFY2(QFileInfo::exists(path), qPrintable(path));

    DictationModule module(path);
    Dictation dictation(module.createRecognizer(), module.createAudioSource(), englishOnly());
    QVERIFY(!dictation.isAvailable());
    QSignalSpy states(&module, &DictationModule::stateChanged);
    QSignalSpy available(&dictation, &Dictation::availableChanged);
    module.load();
    // The library is mapped on a worker thread: load() returns before it is there.
    QCOMPARE(module.state(), DictationModule::State::loading);
    QVERIFY(!dictation.isAvailable());
    waitWhileLoading(module);
    QCOMPARE(module.state(), DictationModule::State::loaded);
    QCOMPARE(states.size(), 1);
    QVERIFY(module.backend());
    QVERIFY(module.backend()->createAudioSource());
    QVERIFY(module.backend()->createRecognizer());
    // Available exactly when the sound server offers an input (scripts/test starts one with a
    // virtual microphone), announced through the dictation's own signal.
    QCOMPARE(dictation.isAvailable(), module.hasInputDevice());
    QCOMPARE(available.size(), module.hasInputDevice() ? 1 : 0);
    // Asking again changes nothing.
    module.load();
    QCOMPARE(states.size(), 1);
}

void TestDictationModule::unusableModuleLeavesDictationUnavailable_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << u"missing"_qs;
    QTest::newRow("not a library") << u"text"_qs;
    QTest::newRow("a library without the entry") << u"other library"_qs;
}

void TestDictationModule::unusableModuleLeavesDictationUnavailable() {
    QFETCH(QString, kind);
    QString path = m_scratch.filePath(u"verbly-dictation.so"_qs);
    QFile::remove(path);
    if (kind == u"text"_qs) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a shared object\n");
    } else if (kind == u"other library"_qs) {
        QLibrary zlib(u"z"_qs, 1);
        QVERIFY2(zlib.load(), qPrintable(zlib.errorString()));
        path = zlib.fileName();
    }

    DictationModule module(path);
    Dictation dictation(module.createRecognizer(), module.createAudioSource(), englishOnly());
    QSignalSpy available(&dictation, &Dictation::availableChanged);
    QStringList problems;
    dictation.setOnProblem([&](const QString &sentence) { problems.append(sentence); });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Dictation is unavailable: "_qs));
    module.load();
    waitWhileLoading(module);
    QCOMPARE(module.state(), DictationModule::State::unavailable);
    QVERIFY(!module.backend());
    QVERIFY(!dictation.isAvailable());
    QCOMPARE(available.size(), 0);

    // Started anyway, it tells the user and stays idle; a finish still gets its (empty) text.
    QTest::ignoreMessage(QtCriticalMsg, "Microphone didn't start: dictation is not available");
    dictation.start(u"English"_qs);
    QVERIFY(!dictation.isActive());
    QCOMPARE(problems, QStringList{u"The microphone didn't start. Try again."_qs});
    QStringList delivered;
    dictation.finish([&](const QString &text) { delivered.append(text); });
    QCOMPARE(delivered, QStringList{QString()});
}

void TestDictationModule::microphoneAppearsWhenTheModuleArrives() {
    const QString botId = u"bot-1"_qs;
    RepositoryHarness harness(Fixtures::onboarded({Fixtures::contact(botId, u"Sam"_qs, u"English"_qs)}));
    AppModel model(*harness.repository, harness.timings);
    DictationModule module(&fakeFactory);
    ConversationView::Speech speech;
    speech.environment = englishOnly();
    speech.make = [&module, environment = speech.environment] {
        return std::make_unique<Dictation>(module.createRecognizer(), module.createAudioSource(), environment);
    };
    speech.prepare = [&module] { module.load(); };
    ConversationView view(harness.repository.get(), &model, botId, nullptr, speech, harness.timings);
    QVERIFY(!view.dictation()->isAvailable());
    QVERIFY(view.microphoneButton()->isHidden());

    // Built and shown, but not yet painted: nothing is loaded.
    view.resize(700, 600);
    view.show();
    QCOMPARE(module.state(), DictationModule::State::notLoaded);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_COMPARE(module.state(), DictationModule::State::loaded);
    QTRY_VERIFY(view.microphoneButton()->isVisible());
    QVERIFY(view.dictation()->isAvailable());

    // The microphone from the module is the one dictation listens with.
    QTest::mouseClick(view.microphoneButton(), Qt::LeftButton);
    QVERIFY(view.dictation()->isActive());
    QCOMPARE(fakeMicrophone->starts, 1);
    QCOMPARE(fakeRecognizerState->rounds.size(), 1);

    // The input goes away: the button goes with it.
    view.dictation()->stop();
    fakeMicrophone->hasDevice = false;
    static_cast<FakeBackend *>(module.backend())->changed();
    QTRY_VERIFY(view.microphoneButton()->isHidden());
    // Opening the conversation saved and uploaded; the upload ends before the service goes.
    QTRY_VERIFY_WITH_TIMEOUT(!harness.repository->isAccountBusy(), 10000);
}

void TestDictationModule::programLinksNeitherMultimediaNorPocketsphinx() {
    QProcess ldd;
    ldd.start(u"ldd"_qs, {QStringLiteral(VERBLY_BINARY_PATH)});
    QVERIFY(ldd.waitForFinished(30000));
    const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    QVERIFY2(libraries.contains(u"libQt6Widgets"_qs), qPrintable(libraries));
    for (const QString &name : {u"libQt6Multimedia"_qs, u"libpocketsphinx"_qs, u"libsphinxbase"_qs, u"libpulse"_qs})
        QVERIFY2(!libraries.contains(name), qPrintable(name + u" in:\n"_qs + libraries));
}

VERBLY_TEST_MAIN(TestDictationModule)
#include "tst_dictationmodule.moc"
