// The program reads its state file on a thread of its own while Qt starts. Qt takes for its main
// thread whichever thread first makes its per-thread data (any QObject does, QFile among them,
// and so does the first use of Qt's logging, which reads its rules files through QFile), and keeps
// it while that thread lives. The program's main() makes that data first, before any thread
// starts; the read-ahead makes no QObject at all and logs nothing: what decoding has to say is
// logged by the load() that takes the reading, once the application object exists.
//
// Each case runs in a process of its own that starts as the program does: Qt's data for the main
// thread, then the read-ahead, run here to its end before the application object is made, then
// the load. Qt must then know the program's main thread as its own, no QObject may have been made
// before the application object, and every line the decoding logs must come after it.
#include "Fixtures.h"
#include "SampleState.h"
#include "StateFile.h"
#include "StateStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <QtCore/private/qcoreapplication_p.h>
#include <QtCore/private/qhooks_p.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

using namespace Qt::StringLiterals;

namespace {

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

// Every line logged, and whether the application object existed by then.
std::mutex logMutex;
QStringList logLines;
std::atomic<bool> applicationMade{false};

const char *typeName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        break;
    }
    return "fatal";
}

void keepLogLine(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    const QString line = (applicationMade.load() ? u"log after the application: "_s : u"log before the application: "_s) +
                         QString::fromUtf8(context.category ? context.category : "") + u' ' +
                         QString::fromUtf8(typeName(type)) + u": "_s + text;
    std::lock_guard lock(logMutex);
    logLines.append(line);
}

// The process the test starts: as the program's main() begins, then nothing of Qt on the main
// thread before the read-ahead has run to its end and the application object exists. Variants:
// "stray object": a thread of its own makes a QObject before the read-ahead starts and lives on
// until the state is loaded, as a thread that made Qt's data too early would; "no read-ahead":
// load() reads the file itself; "replaced": the file is put in place again (the same bytes, a
// new file) after the reading, so that load() reads it again.
int readAheadThenStartQt(int argc, char *argv[], const char *path, const char *variant) {
    const bool strayObject = std::strcmp(variant, "stray object") == 0;
    QThread::currentThread(); // the program's first Qt call
    mainThread = pthread_self();
    qInstallMessageHandler(keepLogLine);

    std::promise<void> made;
    std::promise<void> release;
    std::jthread stray;
    if (strayObject) {
        stray = std::jthread([&made, released = release.get_future()] {
            QObject object;
            made.set_value();
            released.wait();
        });
        made.get_future().wait();
    }

    qtHookData[QHooks::AddQObject] = reinterpret_cast<quintptr>(&noteObject);
    std::optional<StateStore::ReadAhead> readAhead;
    if (std::strcmp(variant, "no read-ahead") != 0) {
        readAhead.emplace(QString::fromLocal8Bit(path));
        readAhead->wait();
    }
    const int before = objectsBeforeQt.load();
    const int elsewhere = objectsOnOtherThreads.load();
    qtStarted = true;
    QCoreApplication app(argc, argv);
    applicationMade = true;
    qtHookData[QHooks::AddQObject] = 0;
    const bool ownMainThread = QCoreApplicationPrivate::theMainThread.loadAcquire() == QThread::currentThread();
    if (std::strcmp(variant, "replaced") == 0) {
        const QString file = QString::fromLocal8Bit(path);
        const QString copy = file + u".copy"_s;
        if (!QFile::copy(file, copy) || !QFile::remove(file) || !QFile::rename(copy, file))
            return 2;
    }
    // The reading is still the store's to take.
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::noFile;
    const StoredState state = StateStore(QString::fromLocal8Bit(path)).load(&outcome);
    if (strayObject) {
        release.set_value();
        stray.join();
    }
    qInstallMessageHandler(nullptr);

    std::printf("main thread is Qt's: %s\n", ownMainThread ? "yes" : "no");
    std::printf("objects before the application: %d, on the reading's thread: %d\n", before, elsewhere);
    std::printf("state read: %s, %lld messages\n", outcome == StateStore::LoadOutcome::usableFile ? "yes" : "no",
                static_cast<long long>(state.messages.size()));
    bool loggedBefore = false;
    for (const QString &line : std::as_const(logLines)) {
        std::printf("%s\n", qPrintable(line));
        loggedBefore = loggedBefore || line.startsWith(u"log before the application: "_s);
    }
    std::fflush(stdout);
    return ownMainThread && !loggedBefore && before == 0 && elsewhere == 0 ? 0 : 1;
}

QString repeatedContactLine(const QString &id) {
    return u"log after the application: app.verbly.mac.repository warning: The state lists the contact "_s + id +
           u" more than once; only the first one is kept."_s;
}

// A contact object with every member the reader requires, and an id when one is given.
QByteArray contactJson(const char *id) {
    QByteArray json = "{\"displayName\":\"Ana\",\"targetLanguage\":\"Spanish\",\"topic\":\"food\","
                      "\"personality\":\"warm\",\"styleNote\":\"short\""_ba;
    if (id)
        json += ",\"id\":\""_ba + id + '"';
    return json + '}';
}

} // namespace

class TestReadAheadThread : public QObject {
    Q_OBJECT

private slots:
    void theReadAheadLeavesQtItsMainThread_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("variant"); // how the child starts (readAheadThenStartQt())
        // Lines that must be in the log after the application object exists.
        QTest::addColumn<QStringList>("logged");
        const StoredState sample = SampleState::full();
        const QString plain = u"-"_s;
        QTest::newRow("a state with every field set") << u"full"_s << plain << QStringList();
        QTest::newRow("no state file") << u"none"_s << plain << QStringList();
        QTest::newRow("an unusable file") << u"unusable"_s << plain << QStringList();
        QTest::newRow("a link into a folder that is not there") << u"dangling link"_s << plain << QStringList();
        // The lines decoding logs: a repeated contact, in a usable file and in one that is set
        // aside after the contacts were read; logged once also when load() reads the file itself,
        // with or without a reading it drops.
        const QStringList repeated{repeatedContactLine(sample.bots.at(0).id)};
        QTest::newRow("a contact listed twice") << u"repeated contact"_s << plain << repeated;
        QTest::newRow("a contact listed twice in an unusable file")
            << u"repeated contact, unusable"_s << plain << QStringList{repeatedContactLine(u"ana"_s)};
        QTest::newRow("a contact listed twice, read by load() alone")
            << u"repeated contact"_s << u"no read-ahead"_s << repeated;
        QTest::newRow("a contact listed twice, replaced after the reading")
            << u"repeated contact"_s << u"replaced"_s << repeated;
        // Decoding makes identifiers (Qt's random generator) and reads the clock for records
        // without them.
        QTest::newRow("records without ids or times") << u"no ids"_s << plain << QStringList();
        QTest::newRow("a Qt object made on another thread first") << u"full"_s << u"stray object"_s << QStringList();
    }
    void theReadAheadLeavesQtItsMainThread() {
        QFETCH(QString, file);
        QFETCH(QString, variant);
        QFETCH(QStringList, logged);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"state.json"_s);
        qsizetype messages = -1; // the messages of a usable state
        const auto writeBytes = [&](const QByteArray &bytes) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(bytes), bytes.size());
        };
        if (file == u"full"_s) {
            const StoredState state = SampleState::full();
            writeStateFile(path, state);
            messages = state.messages.size();
            QVERIFY(messages > 0);
        } else if (file == u"repeated contact"_s) {
            StoredState state = SampleState::full();
            BotProfile again = state.bots.at(0);
            again.displayName = u"The same id again"_s;
            state.bots.append(again);
            writeStateFile(path, state);
            messages = state.messages.size();
        } else if (file == u"repeated contact, unusable"_s) {
            writeBytes("{\"bots\":[" + contactJson("ana") + ',' + contactJson("ana") + "],\"messages\":17}");
        } else if (file == u"no ids"_s) {
            writeBytes("{\"bots\":[" + contactJson(nullptr) +
                       "],\"messages\":[{\"botId\":\"b\",\"role\":\"USER\",\"text\":\"hola\"}]}");
            messages = 1;
        } else if (file == u"unusable"_s) {
            writeBytes("{\"messages\": 17}");
        } else if (file == u"dangling link"_s) {
            QVERIFY(QFile::link(dir.filePath(u"away/state.json"_s), path));
        }
        // A rules file for Qt's logging, as a user may keep one: reading it is what made the
        // QObjects when the read-ahead logged.
        const QString rules = dir.filePath(u"qtlogging.ini"_s);
        {
            QFile out(rules);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("[Rules]\n*.debug=false\napp.verbly.mac.*=true\n");
        }

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_LOGGING_CONF"_s, rules);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {u"--read-ahead"_s, path, variant});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(u"main thread is Qt's: yes"_s), qPrintable(output));
        QVERIFY2(output.contains(u"objects before the application: 0, on the reading's thread: 0"_s),
                 qPrintable(output));
        QVERIFY2(!output.contains(u"log before the application"_s), qPrintable(output));
        QVERIFY2(!output.contains(u"not created in the main() thread"_s), qPrintable(output));
        for (const QString &line : std::as_const(logged))
            QVERIFY2(output.count(line + u'\n') == 1, qPrintable(u"Once: "_s + line + u"\n\n"_s + output));
        if (messages >= 0)
            QVERIFY2(output.contains(u"state read: yes, %1 messages"_s.arg(messages)), qPrintable(output));
        else
            QVERIFY2(output.contains(u"state read: no"_s), qPrintable(output));
    }
};

int main(int argc, char *argv[]) {
    // The child: before anything of Qt.
    if (argc == 4 && std::strcmp(argv[1], "--read-ahead") == 0)
        return readAheadThenStartQt(1, argv, argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    TestReadAheadThread test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_readaheadthread.moc"
