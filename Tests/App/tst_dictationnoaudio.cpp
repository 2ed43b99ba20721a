// Without a reachable sound server, dictation is not offered, and starting it anyway tells the
// user the microphone didn't start and leaves the dictation idle.
#include "Dictation/Dictation.h"
#include "Dictation/DictationModule.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include "Shell/ProcessExit.h"

class TestDictationNoAudio : public QObject {
    Q_OBJECT
private slots:
    void microphoneDoesNotStart();
};

void TestDictationNoAudio::microphoneDoesNotStart() {
    Dictation dictation;
    QVERIFY(!dictation.isAvailable());
    QSignalSpy available(&dictation, &Dictation::availableChanged);
    DictationModule *module = DictationModule::instance();
    module->load();
    QTRY_VERIFY_WITH_TIMEOUT(module->state() != DictationModule::State::loading, 30000);
    QCOMPARE(module->state(), DictationModule::State::loaded);
    QVERIFY(!dictation.isAvailable());
    QCOMPARE(available.size(), 0);
    QStringList problems;
    dictation.setOnProblem([&](const QString &sentence) { problems.append(sentence); });
    QTest::ignoreMessage(QtCriticalMsg, "Microphone didn't start: no audio input device");
    dictation.start(QStringLiteral("English"));
    QVERIFY(!dictation.isActive());
    QCOMPARE(problems, QStringList{QStringLiteral("The microphone didn't start. Try again.")});
    QStringList delivered;
    dictation.finish([&](const QString &text) { delivered.append(text); });
    QCOMPARE(delivered, QStringList{QString()});
}

static int run(int argc, char **argv)
{
    // A sound server that is out of reach, whatever the environment offers.
    const QTemporaryDir nowhere;
    qputenv("PULSE_SERVER", QByteArray("unix:") + nowhere.path().toLocal8Bit() + "/no-such-socket");
    QApplication app(argc, argv);
    TestDictationNoAudio test;
    return QTest::qExec(&test, argc, argv);
}

int main(int argc, char **argv)
{
    leaveProcess(run(argc, argv));
}
#include "tst_dictationnoaudio.moc"
