// The program reads its state file on a thread of its own while Qt starts. Qt takes for its main
// thread whichever thread first makes its per-thread data (any QObject does, QFile among them): a
// read-ahead that made it before the application object exists would leave Qt with a main thread
// that is gone once the reading ends. The reading is run here to its end before the application
// object is made, in a process of its own, and Qt must then still know the program's main thread
// as its own.
#include "Fixtures.h"
#include "SampleState.h"
#include "StateFile.h"
#include "StateStore.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <QtCore/private/qcoreapplication_p.h>
#include <QtCore/private/qhooks_p.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <pthread.h>

namespace {

QStringList warnings;

// Every QObject made before the application object, and on which thread: making Qt's per-thread
// data makes one (the thread's QThread), so this sees any of it.
pthread_t mainThread;
std::atomic<int> objectsBeforeQt{0};
std::atomic<int> objectsOnOtherThreads{0};
std::atomic<bool> qtStarted{false};

void noteObject(QObject *) {
    if (!qtStarted.load())
        ++objectsBeforeQt;
    if (!pthread_equal(pthread_self(), mainThread))
        ++objectsOnOtherThreads;
}

void keepWarning(QtMsgType, const QMessageLogContext &, const QString &text) {
    warnings.append(text);
}

// The process the test starts: nothing of Qt on the main thread before the read-ahead has run to
// its end and the application object exists, as in the program's own start.
int readAheadThenStartQt(int argc, char *argv[], const char *path) {
    qInstallMessageHandler(keepWarning);
    mainThread = pthread_self();
    qtHookData[QHooks::AddQObject] = reinterpret_cast<quintptr>(&noteObject);
    {
        StateStore::ReadAhead readAhead(QString::fromLocal8Bit(path));
        readAhead.wait();
        const int before = objectsBeforeQt.load();
        const int elsewhere = objectsOnOtherThreads.load();
        qtStarted = true;
        QCoreApplication app(argc, argv);
        qtHookData[QHooks::AddQObject] = 0;
        qInstallMessageHandler(nullptr); // what Qt said while the application object was made
        const bool ownMainThread = QCoreApplicationPrivate::theMainThread.loadAcquire() == QThread::currentThread();
        // The reading is still the store's to take.
        StateStore::LoadOutcome outcome = StateStore::LoadOutcome::noFile;
        const StoredState state = StateStore(QString::fromLocal8Bit(path)).load(&outcome);
        std::printf("main thread is Qt's: %s\n", ownMainThread ? "yes" : "no");
        std::printf("objects before the application: %d, on the reading's thread: %d\n", before, elsewhere);
        std::printf("state read: %s, %lld messages\n", outcome == StateStore::LoadOutcome::usableFile ? "yes" : "no",
                    static_cast<long long>(state.messages.size()));
        for (const QString &warning : std::as_const(warnings))
            std::printf("warning: %s\n", qPrintable(warning));
        std::fflush(stdout);
        return ownMainThread && warnings.isEmpty() && before == 0 && elsewhere == 0 ? 0 : 1;
    }
}

} // namespace

class TestReadAheadThread : public QObject {
    Q_OBJECT

private slots:
    void theReadAheadLeavesQtItsMainThread_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("a state with every field set") << QStringLiteral("full");
        QTest::newRow("no state file") << QStringLiteral("none");
        QTest::newRow("an unusable file") << QStringLiteral("unusable");
        QTest::newRow("a link into a folder that is not there") << QStringLiteral("dangling link");
    }
    void theReadAheadLeavesQtItsMainThread() {
        QFETCH(QString, file);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        qsizetype messages = 0;
        if (file == QStringLiteral("full")) {
            const StoredState state = SampleState::full();
            writeStateFile(path, state);
            messages = state.messages.size();
            QVERIFY(messages > 0);
        } else if (file == QStringLiteral("unusable")) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("{\"messages\": 17}");
        } else if (file == QStringLiteral("dangling link")) {
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("away/state.json")), path));
        }

        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read-ahead"), path});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("main thread is Qt's: yes")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("objects before the application: 0, on the reading's thread: 0")),
                 qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("not created in the main() thread")), qPrintable(output));
        if (file == QStringLiteral("full"))
            QVERIFY2(output.contains(QStringLiteral("state read: yes, %1 messages").arg(messages)), qPrintable(output));
    }
};

int main(int argc, char *argv[]) {
    // The child: before anything of Qt.
    if (argc == 3 && std::strcmp(argv[1], "--read-ahead") == 0)
        return readAheadThenStartQt(1, argv, argv[2]);
    QCoreApplication app(argc, argv);
    TestReadAheadThread test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_readaheadthread.moc"
