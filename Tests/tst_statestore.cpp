// The state file store: loading, setting unusable files aside without ever overwriting them,
// atomic writes from the worker thread, writes the disk refuses and that are made later, and
// survival of a process killed while writing.
#include "ModelJson.h"
#include "SampleState.h"
#include "StateStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/mount.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const char childModeVariable[] = "VERBLY_STATESTORE_CHILD";
const char childPathVariable[] = "VERBLY_STATESTORE_PATH";

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The state the file holds, when it holds one.
std::optional<StoredState> onDisk(const QString &path) {
    JsonResult<StoredState> state = decodeStoredState(readFile(path));
    if (!state)
        return std::nullopt;
    return std::move(state).value();
}

QStringList setAsideFiles(const QString &folder) {
    QStringList names = QDir(folder).entryList({u"state-before-sync-*"_s}, QDir::Files | QDir::System);
    names.sort();
    return names;
}

// The marker that ties a generated state together: a torn or mixed file cannot match it.
QString markerOf(const StoredState &state) {
    return QString::number(state.messages.size()) + QLatin1Char('/') +
           (state.messages.isEmpty() ? QString() : state.messages.last().id);
}

// Child process: saves states until it is killed, or saves the full state once.
int runChild(const QByteArray &mode, const QString &path) {
    StateStore store(path);
    if (mode == "save-full") {
        store.save(SampleState::full());
        store.flush();
        return 0;
    }
    StoredState state = store.load();
    if (state.messages.size() < 300)
        state = SampleState::generated(300, 30, 50);
    for (int i = 0;; ++i) {
        ChatMessage message{.botId = state.bots[i % state.bots.size()].id,
                            .role = MessageRole::assistant,
                            .text = u"message %1"_s.arg(state.messages.size()),
                            .createdAt = 1800000000000 + i};
        state.messages.append(message);
        state.speechLanguage = markerOf(state);
        store.save(state);
        if (i % 4 == 0)
            store.flush();
        if (i == 0) {
            std::fputs("ready\n", stdout); // the parent kills from here on
            std::fflush(stdout);
        }
    }
}

} // namespace

class StateStoreTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void missingFileGivesTheDefaultAndCreatesNothing();
    void unusableFilesAreSetAsideAndNeverOverwritten_data();
    void unusableFilesAreSetAsideAndNeverOverwritten();
    void unreadableFileIsSetAsideNotReplaced();
    void fileThatCannotBeSetAsideIsNeverWritten();
    void setAsidesInOneMillisecondDoNotCollide();
    void goodFileIsNotRewrittenByLoading();
    void theLastSaveWins();
    void failedWriteIsWrittenLater_data();
    void failedWriteIsWrittenLater();
    void fullDiskSaysSo_data();
    void fullDiskSaysSo();
    void fullStateSurvivesANewProcess();
    void killedWriterLeavesACompleteFile();
    void readAheadIsUsedOnlyForTheFileAsItStillIs_data();
    void readAheadIsUsedOnlyForTheFileAsItStillIs();
    void readAheadBelongsToItsOwnPathAndIsTakenOnce();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString folder() const { return m_dir->path() + u"/support"_s; }
    QString statePath() const { return folder() + u"/state.json"_s; }
};

void StateStoreTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void StateStoreTest::missingFileGivesTheDefaultAndCreatesNothing() {
    const QString path = m_dir->path() + u"/a/b/state.json"_s;
    StateStore store(path);
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::noFile);
    store.flush();
    QVERIFY(!QFileInfo::exists(m_dir->path() + u"/a"_s));

    // A folder where the file should be is no file either, and is left alone.
    QVERIFY(QDir().mkpath(statePath()));
    outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(StateStore(statePath()).load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::noFile);
    QVERIFY(QFileInfo(statePath()).isDir());
    QVERIFY(setAsideFiles(folder()).isEmpty());

    StoredState state;
    state.speechLanguage = u"de"_s;
    store.save(state);
    store.flush();
    QCOMPARE(decodeStoredState(readFile(path)).value(), state);
    QVERIFY(setAsideFiles(QFileInfo(path).absolutePath()).isEmpty());
}

void StateStoreTest::unusableFilesAreSetAsideAndNeverOverwritten_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("JSON array") << "[1,2]"_ba;
    QTest::newRow("undecodable messages") << R"({"messages":[{"botId":"b","role":"SYSTEM","text":"x"}]})"_ba;
    QTest::newRow("legacy provider, null") << R"({"provider":null})"_ba;
    QTest::newRow("legacy notificationPreferences") << R"({"notificationPreferences":{},"theme":"DARK"})"_ba;
    QTest::newRow("invalid UTF-8") << "{\"speechLanguage\":\"\xFF\"}"_ba;
    QTest::newRow("truncated") << encodeStoredState(SampleState::full()).chopped(10);
}

void StateStoreTest::unusableFilesAreSetAsideAndNeverOverwritten() {
    QFETCH(QByteArray, contents);
    writeFile(statePath(), contents);
    const qint64 before = nowMillis();
    StateStore store(statePath());
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    const qint64 after = nowMillis();
    QCOMPARE(outcome, StateStore::LoadOutcome::setAside);

    QVERIFY(!QFileInfo::exists(statePath()));
    const QStringList aside = setAsideFiles(folder());
    QCOMPARE(aside.size(), 1);
    const QRegularExpressionMatch match =
        QRegularExpression(u"^state-before-sync-(\\d+)\\.json$"_s).match(aside.first());
    QVERIFY(match.hasMatch());
    const qint64 millis = match.captured(1).toLongLong();
    QVERIFY(millis >= before && millis <= after);
    QCOMPARE(readFile(folder() + QLatin1Char('/') + aside.first()), contents);

    // Saving afterwards writes a fresh file and leaves the set-aside one alone.
    StoredState state;
    state.theme = ThemeChoice::light;
    store.save(state);
    store.flush();
    QCOMPARE(decodeStoredState(readFile(statePath())).value(), state);
    QCOMPARE(readFile(folder() + QLatin1Char('/') + aside.first()), contents);
}

void StateStoreTest::unreadableFileIsSetAsideNotReplaced() {
    // Reading /proc/self/mem from its start fails with an I/O error, even for root; a link to it
    // stands for a state file that exists but cannot be read.
    QDir().mkpath(folder());
    QVERIFY(QFile::link(u"/proc/self/mem"_s, statePath()));
    StateStore store(statePath());
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::setAside);
    QVERIFY(!store.isWritingBlocked());
    const QStringList aside = setAsideFiles(folder());
    QCOMPARE(aside.size(), 1);
    QCOMPARE(QFileInfo(folder() + QLatin1Char('/') + aside.first()).symLinkTarget(), u"/proc/self/mem"_s);

    store.save(SampleState::full());
    store.flush();
    QVERIFY(!QFileInfo(statePath()).isSymLink());
    QCOMPARE(decodeStoredState(readFile(statePath())).value(), SampleState::full());
}

void StateStoreTest::fileThatCannotBeSetAsideIsNeverWritten() {
    // Nothing in /proc can be renamed or created, even by root: an undecodable file there can be
    // neither moved nor copied aside, so the store must leave the path alone.
    const QString path = u"/proc/self/status"_s;
    const QByteArray before = readFile(path).left(20);
    QVERIFY(!before.isEmpty());
    StateStore store(path);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot be used .* could not be set aside"_s));
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    // Not the state saved last: the caller must not take the default for it.
    QCOMPARE(outcome, StateStore::LoadOutcome::setAside);
    QVERIFY(store.isWritingBlocked());
    QTest::failOnWarning(QRegularExpression(u".*"_s));
    store.save(SampleState::full());
    store.save(SampleState::full());
    store.flush();
    QCOMPARE(readFile(path).left(20), before);
}

void StateStoreTest::setAsidesInOneMillisecondDoNotCollide() {
    QSet<QByteArray> written;
    for (int i = 0; i < 25; ++i) {
        const QByteArray contents = "not json " + QByteArray::number(i);
        written.insert(contents);
        writeFile(statePath(), contents);
        StateStore store(statePath());
        QCOMPARE(store.load(), StoredState());
    }
    const QStringList aside = setAsideFiles(folder());
    QCOMPARE(aside.size(), 25);
    QSet<QByteArray> kept;
    for (const QString &name : aside)
        kept.insert(readFile(folder() + QLatin1Char('/') + name));
    QCOMPARE(kept, written);
}

void StateStoreTest::goodFileIsNotRewrittenByLoading() {
    const StoredState state = SampleState::full();
    // Keys in another order, extra white space and an unknown key: a rewrite would change the bytes.
    const QByteArray bytes = "{ \"unknown\": 1,\n" + encodeStoredState(state).mid(1);
    writeFile(statePath(), bytes);
    const QDateTime modified = QFileInfo(statePath()).lastModified();
    QTest::qWait(20);
    {
        StateStore store(statePath());
        StateStore::LoadOutcome outcome = StateStore::LoadOutcome::noFile;
        QCOMPARE(store.load(&outcome), state);
        QCOMPARE(outcome, StateStore::LoadOutcome::usableFile);
        store.flush();
    }
    QCOMPARE(readFile(statePath()), bytes);
    QCOMPARE(QFileInfo(statePath()).lastModified(), modified);
    QVERIFY(setAsideFiles(folder()).isEmpty());
}

void StateStoreTest::theLastSaveWins() {
    StateStore store(statePath());
    StoredState first;
    first.speechLanguage = u"first"_s;
    StoredState second = SampleState::full();
    store.save(first);
    store.save(second);
    store.flush();
    QCOMPARE(decodeStoredState(readFile(statePath())).value(), second);

    // A burst of saves from another thread and this one: the file ends as the last state saved.
    StoredState state = SampleState::generated(500, 5, 10);
    for (int i = 0; i < 200; ++i) {
        state.speechLanguage = QString::number(i);
        store.save(state);
    }
    store.flush();
    QCOMPARE(decodeStoredState(readFile(statePath()))->speechLanguage, u"199"_s);
}

// The ways a write can be refused. Each also refuses root, who may write into any folder.
enum class Fault { folderIsAFile, fileIsAFolder };
Q_DECLARE_METATYPE(Fault)
// What writes the state once the way is clear again.
enum class Recovery { retryTimer, flush, newerSave };
Q_DECLARE_METATYPE(Recovery)

void StateStoreTest::failedWriteIsWrittenLater_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Recovery>("recovery");
    const QList<std::pair<const char *, Fault>> faults{{"folder is a file", Fault::folderIsAFile},
                                                       {"state.json is a folder", Fault::fileIsAFolder}};
    const QList<std::pair<const char *, Recovery>> recoveries{
        {"retry timer", Recovery::retryTimer}, {"flush", Recovery::flush}, {"newer save", Recovery::newerSave}};
    for (const auto &[faultName, fault] : faults) {
        for (const auto &[recoveryName, recovery] : recoveries)
            QTest::addRow("%s, %s", faultName, recoveryName) << fault << recovery;
    }
}

void StateStoreTest::failedWriteIsWrittenLater() {
    QFETCH(Fault, fault);
    QFETCH(Recovery, recovery);
    const QString reason = fault == Fault::folderIsAFile ? u"Not a directory"_s : u"Is a directory"_s;
    auto putFaultInPlace = [&] {
        if (fault == Fault::folderIsAFile) {
            QFile::remove(statePath());
            QDir(folder()).removeRecursively();
            writeFile(folder(), "in the way");
        } else {
            QFile::remove(statePath());
            QVERIFY(QDir().mkpath(statePath() + u"/inside"_s));
        }
    };
    auto clearTheWay = [&] {
        if (fault == Fault::folderIsAFile) {
            QCOMPARE(readFile(folder()), "in the way"_ba); // left alone while failing
            QVERIFY(QFile::remove(folder()));
        } else {
            QVERIFY(QDir(statePath() + u"/inside"_s).exists());
            QVERIFY(QDir(statePath()).removeRecursively());
        }
    };

    // Only the recovery under test may write: the others wait far longer than the test.
    Timings timings;
    timings.stateWriteRetryFirst = recovery == Recovery::retryTimer ? 10ms : 1h;
    timings.stateWriteRetryLongest = recovery == Recovery::retryTimer ? 40ms : 1h;
    putFaultInPlace();
    std::mutex reportsMutex;
    QStringList reports;
    StateStore store(statePath(), timings);
    QCOMPARE(store.load(), StoredState());
    store.setFailureHandler([&](const QString &where, const QString &why) {
        std::lock_guard lock(reportsMutex);
        reports.append(where + u": "_s + why);
    });
    auto reported = [&] {
        std::lock_guard lock(reportsMutex);
        return reports;
    };
    const QString report = folder() + u": "_s + reason;
    const QRegularExpression logged(u"^Saving the state failed: .*/state\\.json: "_s + reason + u"$"_s);

    // Failing, again and again: no error reaches the caller, and the stretch is told once.
    QTest::ignoreMessage(QtWarningMsg, logged);
    StoredState first;
    first.speechLanguage = u"first"_s;
    store.save(first);
    store.flush();
    const StoredState second = SampleState::full();
    store.save(second);
    store.flush();
    store.flush();
    if (recovery == Recovery::retryTimer)
        QTest::qWait(150); // several retries, all failing
    QCOMPARE(reported(), QStringList{report});
    QVERIFY(!QFileInfo(statePath()).isFile());

    clearTheWay();
    StoredState expected = second;
    switch (recovery) {
    case Recovery::retryTimer:
        QTRY_COMPARE_WITH_TIMEOUT(onDisk(statePath()), std::optional(expected), 5000);
        break;
    case Recovery::flush:
        store.flush();
        break;
    case Recovery::newerSave:
        expected.speechLanguage = u"third"_s;
        store.save(expected);
        store.flush();
        break;
    }
    QCOMPARE(onDisk(statePath()), std::optional(expected));
    store.flush();
    QTest::qWait(50);
    // The failed state is not written over the newer one; the good write ends the stretch quietly.
    QCOMPARE(onDisk(statePath()), std::optional(expected));
    QCOMPARE(reported(), QStringList{report});

    // A new stretch of failures is told again.
    putFaultInPlace();
    QTest::ignoreMessage(QtWarningMsg, logged);
    store.save(first);
    store.flush();
    QCOMPARE(reported(), QStringList({report, report}));
}

void StateStoreTest::fullDiskSaysSo_data() {
    QTest::addColumn<bool>("tmpfs");
    QTest::newRow("writer failing with ENOSPC") << false;
    QTest::newRow("small tmpfs") << true;
}

void StateStoreTest::fullDiskSaysSo() {
    QFETCH(bool, tmpfs);
    QVERIFY(QDir().mkpath(folder()));
    const QByteArray mountPoint = QFile::encodeName(folder());
    const QString filler = m_dir->path() + u"/support/filler"_s;
    std::atomic<bool> full = false;
    if (tmpfs) {
        if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP(qPrintable(u"no tmpfs can be mounted here: "_s +
                             QString::fromLocal8Bit(std::strerror(errno))));
    }
    const auto unmount = qScopeGuard([&] {
        if (tmpfs)
            ::umount2(mountPoint.constData(), MNT_DETACH);
    });
    auto fillTheDisk = [&] {
        if (!tmpfs) {
            full = true;
            return;
        }
        QFile file(filler);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (file.write(block) == block.size() && file.flush()) {
        }
    };
    auto makeRoom = [&] {
        if (tmpfs)
            QVERIFY(QFile::remove(filler));
        full = false;
    };

    Timings timings;
    timings.stateWriteRetryFirst = 1h; // only saves and flushes write
    std::mutex reportsMutex;
    QStringList reports;
    StateStore store(statePath(), timings, [&](const QString &path, const QByteArray &bytes) {
        return full ? ENOSPC : StateStore::writeFile(path, bytes);
    });
    QCOMPARE(store.load(), StoredState());
    store.setFailureHandler([&](const QString &where, const QString &why) {
        std::lock_guard lock(reportsMutex);
        reports.append(where + u": "_s + why);
    });

    StoredState before;
    before.speechLanguage = u"before"_s;
    store.save(before);
    store.flush();
    QCOMPARE(onDisk(statePath()), std::optional(before));

    fillTheDisk();
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(u"^Saving the state failed: .*: No space left on device$"_s));
    StoredState after = SampleState::full();
    store.save(after);
    store.flush();
    {
        std::lock_guard lock(reportsMutex);
        QCOMPARE(reports, QStringList{folder() + u": No space left on device"_s});
    }
    // The earlier file is whole, and no half-written file is left beside it.
    QCOMPARE(onDisk(statePath()), std::optional(before));
    QStringList expectedFiles{u"state.json"_s};
    if (tmpfs)
        expectedFiles.prepend(u"filler"_s);
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), expectedFiles);

    makeRoom();
    store.flush();
    QCOMPARE(onDisk(statePath()), std::optional(after));
}

void StateStoreTest::fullStateSurvivesANewProcess() {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childModeVariable), u"save-full"_s);
    environment.insert(QString::fromLatin1(childPathVariable), statePath());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    StateStore store(statePath());
    QCOMPARE(store.load(), SampleState::full());
}

void StateStoreTest::readAheadIsUsedOnlyForTheFileAsItStillIs_data() {
    QTest::addColumn<QByteArray>("before");     // the file when it is read ahead ("" = none)
    QTest::addColumn<QByteArray>("after");      // the file when load() runs ("" = none)
    QTest::addColumn<int>("outcome");           // StateStore::LoadOutcome
    QTest::addColumn<QByteArray>("setAside");   // the set-aside file's bytes ("" = none)

    const QByteArray full = encodeStoredState(SampleState::full());
    StoredState other;
    other.speechLanguage = u"fr"_s;
    const QByteArray changed = encodeStoredState(other);
    const QByteArray damaged = full.chopped(10);
    const int usable = int(StateStore::LoadOutcome::usableFile);
    QTest::newRow("unchanged") << full << full << usable << QByteArray();
    QTest::newRow("replaced by a newer save") << full << changed << usable << QByteArray();
    QTest::newRow("appeared (a folder moved into place)") << QByteArray() << full << usable << QByteArray();
    QTest::newRow("removed") << full << QByteArray() << int(StateStore::LoadOutcome::noFile) << QByteArray();
    QTest::newRow("damaged") << damaged << damaged << int(StateStore::LoadOutcome::setAside) << damaged;
    // A reading that found the file damaged must not set aside the good file now there.
    QTest::newRow("damaged, then replaced by a good one") << damaged << full << usable << QByteArray();
}

void StateStoreTest::readAheadIsUsedOnlyForTheFileAsItStillIs() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, outcome);
    QFETCH(QByteArray, setAside);
    QVERIFY(QDir().mkpath(folder()));
    if (!before.isEmpty())
        writeFile(statePath(), before);

    StateStore::ReadAhead ahead(statePath());
    ahead.wait();
    if (after != before) {
        // Written the way the store writes: a new file renamed over the old one.
        QFile::remove(statePath());
        if (!after.isEmpty()) {
            writeFile(statePath() + u".new"_s, after);
            QVERIFY(QFile::rename(statePath() + u".new"_s, statePath()));
        }
    }

    StateStore store(statePath());
    StateStore::LoadOutcome how = StateStore::LoadOutcome::usableFile;
    const StoredState loaded = store.load(&how);
    QCOMPARE(int(how), outcome);
    QCOMPARE(loaded, outcome == int(StateStore::LoadOutcome::usableFile) ? decodeStoredState(after).value()
                                                                         : StoredState());
    const QStringList aside = setAsideFiles(folder());
    QCOMPARE(aside.size(), setAside.isEmpty() ? 0 : 1);
    if (!setAside.isEmpty())
        QCOMPARE(readFile(folder() + QLatin1Char('/') + aside.first()), setAside);
    QCOMPARE(readFile(statePath()), outcome == int(StateStore::LoadOutcome::usableFile) ? after : QByteArray());
}

void StateStoreTest::readAheadBelongsToItsOwnPathAndIsTakenOnce() {
    const QString otherPath = folder() + u"/other/state.json"_s;
    StoredState mine = SampleState::full();
    StoredState theirs;
    theirs.speechLanguage = u"ja"_s;
    writeFile(statePath(), encodeStoredState(mine));
    writeFile(otherPath, encodeStoredState(theirs));

    StateStore::ReadAhead ahead(statePath());
    QCOMPARE(StateStore(otherPath).load(), theirs);
    QCOMPARE(StateStore(statePath()).load(), mine);
    // Taken: a second load reads the file itself.
    mine.speechLanguage = u"de"_s;
    StateStore store(statePath());
    store.save(mine);
    store.flush();
    QCOMPARE(StateStore(statePath()).load(), mine);
}

void StateStoreTest::killedWriterLeavesACompleteFile() {
    constexpr int kills = 200;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childModeVariable), u"save-loop"_s);
    environment.insert(QString::fromLatin1(childPathVariable), statePath());
    int filesSeen = 0;
    qsizetype lastCount = 0;
    for (int i = 0; i < kills; ++i) {
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(30000));
        QTest::qWait(int(QRandomGenerator::global()->bounded(0, 60)));
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(10000));

        if (!QFileInfo::exists(statePath()))
            continue; // killed before its first write
        ++filesSeen;
        const QByteArray bytes = readFile(statePath());
        const auto state = decodeStoredState(bytes);
        QVERIFY2(state.ok(),
                 qPrintable(u"after kill %1: %2 (%3 bytes)"_s.arg(i).arg(state.error()).arg(bytes.size())));
        QCOMPARE(state->speechLanguage, markerOf(state.value()));
        QVERIFY(state->messages.size() >= lastCount);
        lastCount = state->messages.size();
    }
    QVERIFY(setAsideFiles(folder()).isEmpty());
    QCOMPARE(filesSeen, kills);
    QVERIFY(lastCount > 300 + kills);
}

int main(int argc, char **argv) {
    const QByteArray mode = qgetenv(childModeVariable);
    QCoreApplication app(argc, argv);
    if (!mode.isEmpty())
        return runChild(mode, qEnvironmentVariable(childPathVariable));
    StateStoreTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_statestore.moc"
