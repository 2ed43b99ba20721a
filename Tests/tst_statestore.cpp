// The state file store: loading, setting unusable files aside without ever overwriting them,
// atomic writes from the worker thread, writes the disk refuses and that are made later, and
// survival of a process killed while writing.
#include "ModelJson.h"
#include "SampleState.h"
#include "StateStore.h"
#include "SyncAnswering.h"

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
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <csignal>
#include <thread>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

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

// Files whose names the writer gives its new file, in a folder.
QStringList temporaryFilesIn(const QString &folder, const QString &fileName = u"state.json"_s) {
    QStringList names;
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System)) {
        if (StateStore::isTemporaryName(name, fileName))
            names.append(name);
    }
    return names;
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

// A writer the test controls: it fails while asked to, holds a chosen call until released, and
// keeps the bytes of every call (sharing their buffers).
struct ControlledWriter {
    std::mutex mutex;
    std::condition_variable changed;
    bool failing = false;
    int holdCall = -1; // the index of the call to hold, -1: none
    bool holding = false;
    bool released = false;
    int heldResult = 0;
    QList<QByteArray> calls;

    int write(const QString &path, const QByteArray &bytes) {
        std::unique_lock lock(mutex);
        const int index = int(calls.size());
        calls.append(bytes);
        changed.notify_all();
        if (index == holdCall) {
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            holding = false;
            if (heldResult != 0)
                return heldResult;
            lock.unlock();
            return StateStore::writeFile(path, bytes);
        }
        const bool fail = failing;
        lock.unlock();
        return fail ? ENOSPC : StateStore::writeFile(path, bytes);
    }
    StateStore::FileWriter writer() {
        return [this](const QString &path, const QByteArray &bytes) { return write(path, bytes); };
    }
    void waitUntilHeld() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    void release(int result) {
        std::lock_guard lock(mutex);
        heldResult = result;
        released = true;
        changed.notify_all();
    }
    void setFailing(bool fail) {
        std::lock_guard lock(mutex);
        failing = fail;
    }
    QList<QByteArray> written() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // The speech language (the tests' marker) of the state each call wrote.
    QStringList markers() {
        QStringList all;
        for (const QByteArray &bytes : written())
            all.append(decodeStoredState(bytes)->speechLanguage);
        return all;
    }
};

StoredState marked(const QString &marker) {
    StoredState state = SampleState::full();
    state.speechLanguage = marker;
    return state;
}

// True once the thread sleeps in a futex wait (a condition variable or a lock), as the kernel
// reports it.
bool waitsOnAFutex(pid_t thread) {
    QFile file(u"/proc/self/task/%1/syscall"_s.arg(thread));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll().split(' ').value(0).trimmed() == QByteArray::number(SYS_futex);
}

} // namespace

class StateStoreTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void missingFileGivesTheDefaultAndCreatesNothing();
    void unusableFilesAreSetAsideAndNeverOverwritten_data();
    void unusableFilesAreSetAsideAndNeverOverwritten();
    void anUnusableFileAtALinksEndIsSetAsideBesideIt_data();
    void anUnusableFileAtALinksEndIsSetAsideBesideIt();
    void fileThatCannotBeSetAsideIsNeverWritten();
    void setAsidesInOneMillisecondDoNotCollide();
    void goodFileIsNotRewrittenByLoading();
    void theFingerprintIsOfWhatIsOnDisk();
    void theLastSaveWins();
    void failedWriteIsWrittenLater_data();
    void failedWriteIsWrittenLater();
    void fullDiskSaysSo_data();
    void fullDiskSaysSo();
    void aRetryWritesTheBytesItHas();
    void aFileInPlaceWhoseFolderWasNotSyncedIsWritten();
    void onlyAFewFilesArePutInPlaceWhileTheirFolderCannotBeSynced();
    void aSetAsideCopyIsOnTheDiskBeforeTheFileIsReplaced();
    void aFolderThatCannotBeSyncedAtAllKeepsSaving_data();
    void aFolderThatCannotBeSyncedAtAllKeepsSaving();
    void aFileMovedAsideCountsOnceItsFolderIsSynced();
    void aFailedStateIsNeverWrittenOverANewerOne_data();
    void aFailedStateIsNeverWrittenOverANewerOne();
    void aFlushDuringARetryTriesOnceMore();
    void aLinkStaysALink_data();
    void aLinkStaysALink();
    void aRemovedFolderIsMadeAgainPrivate();
    void aLinksFileAwayAtLoadIsReadBeforeAnythingIsWrittenThere_data();
    void aLinksFileAwayAtLoadIsReadBeforeAnythingIsWrittenThere();
    void staleTemporaryFilesAreRemovedAtStart();
    void theFolderIsSyncedAfterTheRename();
    void fullStateSurvivesANewProcess();
    void killedWriterLeavesACompleteFile();
    void readAheadIsUsedOnlyForTheFileAsItStillIs_data();
    void readAheadIsUsedOnlyForTheFileAsItStillIs();
    void readAheadBelongsToItsOwnPathAndIsTakenOnce();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString folder() const { return m_dir->path() + u"/support"_s; }
    // The writer's new files in the state file's folder and in the one above it.
    QStringList temporaryFiles() const {
        return temporaryFilesIn(folder()) + temporaryFilesIn(m_dir->path(), u"support"_s) +
               temporaryFilesIn(m_dir->path());
    }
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

// What the file at the end of a link is.
enum class LinkEnd { undecodable, unreadable, neitherCopiedNorMoved };
Q_DECLARE_METATYPE(LinkEnd)

void StateStoreTest::anUnusableFileAtALinksEndIsSetAsideBesideIt_data() {
    QTest::addColumn<LinkEnd>("end");
    QTest::newRow("undecodable: copied") << LinkEnd::undecodable;
    // A socket cannot be opened, even by root, but it can be renamed.
    QTest::newRow("cannot be read: moved") << LinkEnd::unreadable;
    // Reading /proc/self/mem from its start fails with an I/O error, and nothing in /proc can be
    // renamed or created, even by root.
    QTest::newRow("cannot be read, copied nor moved: left alone") << LinkEnd::neitherCopiedNorMoved;
}

void StateStoreTest::anUnusableFileAtALinksEndIsSetAsideBesideIt() {
    QFETCH(LinkEnd, end);
    const QString dotfiles = m_dir->path() + u"/dotfiles"_s;
    QString target = dotfiles + u"/state.json"_s;
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(QDir().mkpath(dotfiles));
    int socketFd = -1;
    const auto closeSocket = qScopeGuard([&] {
        if (socketFd >= 0)
            ::close(socketFd);
    });
    switch (end) {
    case LinkEnd::undecodable:
        writeFile(target, "{\"not json");
        break;
    case LinkEnd::unreadable: {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(target);
        QVERIFY(size_t(encoded.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        break;
    }
    case LinkEnd::neitherCopiedNorMoved:
        target = u"/proc/self/mem"_s;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot be used .* could not be set aside"_s));
        break;
    }
    QVERIFY(QFile::link(target, statePath()));

    StateStore store(statePath());
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::setAside);

    // The link stays the link it was; nothing is set aside in the support folder.
    QCOMPARE(QFileInfo(statePath()).symLinkTarget(), target);
    QVERIFY(setAsideFiles(folder()).isEmpty());
    const QStringList aside = setAsideFiles(dotfiles);
    if (end == LinkEnd::neitherCopiedNorMoved) {
        QVERIFY(store.isWritingBlocked());
        QVERIFY(aside.isEmpty());
        return;
    }
    QVERIFY(!store.isWritingBlocked());
    QCOMPARE(aside.size(), 1);
    const QString kept = dotfiles + QLatin1Char('/') + aside.first();
    const auto keptAsItWas = [&] {
        if (end == LinkEnd::undecodable)
            return readFile(kept) == "{\"not json"_ba;
        struct stat info {};
        return ::lstat(QFile::encodeName(kept).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
    };
    QVERIFY(keptAsItWas());

    // Saving writes through the link again.
    store.save(marked(u"after"_s));
    QVERIFY(store.flush());
    QCOMPARE(QFileInfo(statePath()).symLinkTarget(), target);
    QCOMPARE(onDisk(target), std::optional(marked(u"after"_s)));
    QVERIFY(keptAsItWas());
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

void StateStoreTest::theFingerprintIsOfWhatIsOnDisk() {
    // Read ahead, and read by the store itself.
    for (const bool ahead : {true, false}) {
        writeFile(statePath(), encodeStoredState(marked(u"loaded"_s)));
        std::optional<StateStore::ReadAhead> reading;
        if (ahead)
            reading.emplace(statePath());
        ControlledWriter disk;
        StateStore store(statePath(), Timings{}, disk.writer());
        QVERIFY(!store.fileFingerprint());
        QCOMPARE(store.load(), marked(u"loaded"_s));
        const QString loaded = StateStore::fingerprintOf(readFile(statePath()));
        QCOMPARE(store.fileFingerprint()->fingerprint, loaded);
        QCOMPARE(store.fileFingerprint()->save, 0u);

        // A write the disk refuses leaves it as it was; the write that lands gives the new bytes'.
        // The writer thread says so as soon as the disk refuses, maybe before save() returns.
        disk.setFailing(true);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"Saving the state failed"_s));
        QCOMPARE(store.save(marked(u"first"_s)), 1u);
        QVERIFY(!store.flush());
        QCOMPARE(store.fileFingerprint()->fingerprint, loaded);
        disk.setFailing(false);
        QCOMPARE(store.save(marked(u"second"_s)), 2u);
        QVERIFY(store.flush());
        QCOMPARE(onDisk(statePath()), std::optional(marked(u"second"_s)));
        QCOMPARE(store.fileFingerprint()->fingerprint, StateStore::fingerprintOf(readFile(statePath())));
        QCOMPARE(store.fileFingerprint()->save, 2u);
        QVERIFY(store.fileFingerprint()->fingerprint != loaded);
    }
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
    // No attempt is under way now, and every failed one took its new file away again.
    QCOMPARE(temporaryFiles(), QStringList());

    // A new stretch of failures is told again.
    putFaultInPlace();
    QTest::ignoreMessage(QtWarningMsg, logged);
    store.save(first);
    store.flush();
    QCOMPARE(reported(), QStringList({report, report}));
}

// How the disk runs out of room under the real writer.
enum class DiskLimit { fileSizeLimit, smallTmpfs };
Q_DECLARE_METATYPE(DiskLimit)

void StateStoreTest::fullDiskSaysSo_data() {
    QTest::addColumn<DiskLimit>("limit");
    QTest::addColumn<QString>("reason");
    // A limit on the size of files this process writes, with SIGXFSZ ignored: write() fails part
    // of the way through the file, as on a full disk, and needs no privileges.
    QTest::newRow("file size limit") << DiskLimit::fileSizeLimit << u"File too large"_s;
    QTest::newRow("small tmpfs") << DiskLimit::smallTmpfs << u"No space left on device"_s;
}

void StateStoreTest::fullDiskSaysSo() {
    QFETCH(DiskLimit, limit);
    QFETCH(QString, reason);
    const bool tmpfs = limit == DiskLimit::smallTmpfs;
    QVERIFY(QDir().mkpath(folder()));
    const QByteArray mountPoint = QFile::encodeName(folder());
    const QString filler = m_dir->path() + u"/support/filler"_s;
    if (tmpfs) {
        if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP(qPrintable(u"no tmpfs can be mounted here: "_s +
                             QString::fromLocal8Bit(std::strerror(errno))));
    }
    const auto unmount = qScopeGuard([&] {
        if (tmpfs)
            ::umount2(mountPoint.constData(), MNT_DETACH);
    });

    StoredState before;
    before.speechLanguage = u"before"_s;
    const StoredState after = SampleState::generated(200, 5, 10);
    const qsizetype beforeSize = encodeStoredState(before).size();
    const qsizetype afterSize = encodeStoredState(after).size();
    QVERIFY(afterSize > 4 * beforeSize);

    struct rlimit usual {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &usual), 0);
    const sighandler_t usualHandler = ::signal(SIGXFSZ, SIG_IGN);
    const auto restoreLimit = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &usual);
        ::signal(SIGXFSZ, usualHandler);
    });
    auto fillTheDisk = [&] {
        if (!tmpfs) {
            struct rlimit small = usual;
            small.rlim_cur = rlim_t(afterSize / 2);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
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
        else
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &usual), 0);
    };

    Timings timings;
    timings.stateWriteRetryFirst = 1h; // only saves and flushes write
    std::mutex reportsMutex;
    QStringList reports;
    StateStore store(statePath(), timings);
    QCOMPARE(store.load(), StoredState());
    store.setFailureHandler([&](const QString &where, const QString &why) {
        std::lock_guard lock(reportsMutex);
        reports.append(where + u": "_s + why);
    });

    store.save(before);
    QVERIFY(store.flush());
    QCOMPARE(onDisk(statePath()), std::optional(before));

    fillTheDisk();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Saving the state failed: .*: "_s + reason + u"$"_s));
    store.save(after);
    QVERIFY(!store.flush());
    {
        std::lock_guard lock(reportsMutex);
        QCOMPARE(reports, QStringList{folder() + u": "_s + reason});
    }
    const std::optional<StateStore::Problem> problem = store.problem();
    QVERIFY(problem);
    QCOMPARE(problem->reason, reason);
    QCOMPARE(problem->unsavedChanges, 1);
    QVERIFY(problem->lastWritten > 0);
    // The earlier file is whole, and no half-written file is left beside it.
    QCOMPARE(onDisk(statePath()), std::optional(before));
    QStringList expectedFiles{u"state.json"_s};
    if (tmpfs)
        expectedFiles.prepend(u"filler"_s);
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), expectedFiles);

    makeRoom();
    QVERIFY(store.flush());
    QCOMPARE(onDisk(statePath()), std::optional(after));
    QVERIFY(!store.problem());
}

void StateStoreTest::aRetryWritesTheBytesItHas() {
    ControlledWriter disk;
    disk.setFailing(true);
    Timings timings;
    timings.stateWriteRetryFirst = 1h; // only saves and flushes write
    StateStore store(statePath(), timings, disk.writer());
    QCOMPARE(store.load(), StoredState());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Saving the state failed: "_s));
    store.save(marked(u"first"_s));
    QVERIFY(!store.flush());
    const qsizetype first = disk.written().size();
    QVERIFY(!store.flush());
    QVERIFY(!store.flush());
    QList<QByteArray> calls = disk.written();
    QCOMPARE(calls.size(), first + 2); // one attempt for every flush
    // The same bytes again, not the state encoded once more for every attempt.
    for (const QByteArray &bytes : calls)
        QVERIFY(bytes.constData() == calls.constFirst().constData());

    // A newer state replaces them, and is kept in its turn.
    store.save(marked(u"second"_s));
    QVERIFY(!store.flush());
    const qsizetype second = disk.written().size();
    disk.setFailing(false);
    QVERIFY(store.flush());
    calls = disk.written();
    QCOMPARE(calls.size(), second + 1);
    QVERIFY(calls.at(first + 2).constData() != calls.constFirst().constData());
    QVERIFY(calls.constLast().constData() == calls.at(first + 2).constData());
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"second"_s)));
    // Everything is on disk: a flush has nothing to write.
    QVERIFY(store.flush());
    QCOMPARE(disk.written().size(), second + 1);
}

// The new file took its name but its folder could not be synced: the file in place is the new one
// (not a failed write, no problem to show), and those told hear that a power cut may still undo it.
// A disk whose folder cannot be synced after a good rename while failing: the new file is in place, not
// durable. Counts the writes and the folder syncs; retries come quickly.
struct FolderSyncFailing {
    std::atomic<bool> failing = true;
    std::atomic<int> writes = 0;
    std::atomic<int> folderSyncs = 0;
    static Timings timings() {
        Timings timings;
        timings.stateWriteRetryFirst = 5ms;
        timings.stateWriteRetryLongest = 20ms;
        return timings;
    }
    StateStore::FileWriter writer() {
        return [this](const QString &path, const QByteArray &bytes) {
            ++writes;
            const int error = StateStore::writeFile(path, bytes);
            return error == 0 && failing ? -EIO : error;
        };
    }
    StateStore::FolderSyncer syncer() {
        return [this](const QString &) {
            ++folderSyncs;
            return failing ? EIO : 0;
        };
    }
};

void StateStoreTest::aFileInPlaceWhoseFolderWasNotSyncedIsWritten() {
    // The folder's sync fails after a good rename: the file is in place, not yet durable. Retries sync
    // the folder; they never write the file again.
    FolderSyncFailing disk;
    StateStore store(statePath(), disk.timings(), disk.writer(), disk.syncer());
    std::atomic<bool> &folderSyncFails = disk.failing;
    std::atomic<int> &writes = disk.writes;
    std::atomic<int> &folderSyncs = disk.folderSyncs;
    QCOMPARE(store.load(), StoredState());
    std::mutex mutex;
    QList<std::pair<QString, bool>> told; // fingerprint, durable
    store.setWrittenHandler([&](const StateStore::FileMark &written, bool durable) {
        std::lock_guard lock(mutex);
        told.append({written.fingerprint, durable});
    });

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Syncing the folder of .* failed: "_s));
    store.save(marked(u"renamed, folder not synced"_s));
    QVERIFY(store.flush());
    QVERIFY(!store.problem());
    QFile file(statePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString inPlace = StateStore::fingerprintOf(file.readAll());
    file.close();
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"renamed, folder not synced"_s)));
    QVERIFY(store.fileFingerprint());
    QCOMPARE(store.fileFingerprint()->fingerprint, inPlace);
    QTRY_VERIFY(folderSyncs >= 3); // the retries
    QCOMPARE(writes, 1);
    {
        std::lock_guard lock(mutex);
        QCOMPARE(told, (QList<std::pair<QString, bool>>{{inPlace, false}}));
    }

    // The folder syncs again: the file in place is durable, without being written again.
    folderSyncFails = false;
    QTRY_VERIFY([&] {
        std::lock_guard lock(mutex);
        return told.size() == 2;
    }());
    QCOMPARE(writes, 1);
    {
        std::lock_guard lock(mutex);
        QCOMPARE(told.constLast(), std::make_pair(inPlace, true));
    }
    store.save(marked(u"synced"_s));
    QVERIFY(store.flush());
    std::lock_guard lock(mutex);
    QCOMPARE(told.size(), 3);
    QVERIFY(told.constLast().second);
}

void StateStoreTest::onlyAFewFilesArePutInPlaceWhileTheirFolderCannotBeSynced() {
    // Each file put in place while its folder cannot be synced is one that a power cut may still bring
    // back, and the session keeps a record of each: after a few, writing waits for the folder, told
    // as a refused save of that folder, and goes on by itself once the folder syncs.
    FolderSyncFailing disk;
    StateStore store(statePath(), disk.timings(), disk.writer(), disk.syncer());
    std::atomic<bool> &folderSyncFails = disk.failing;
    std::atomic<int> &writes = disk.writes;
    QCOMPARE(store.load(), StoredState());
    std::mutex mutex;
    QStringList failures;
    store.setFailureHandler([&](const QString &folder, const QString &reason) {
        std::lock_guard lock(mutex);
        failures.append(folder + u": "_s + reason);
    });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Syncing the folder of .* failed: "_s));
    for (int i = 1; i <= 8; ++i) {
        store.save(marked(u"save %1"_s.arg(i)));
        QVERIFY(store.flush());
    }
    QCOMPARE(writes, 8);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Saving the state failed: "_s));
    store.save(marked(u"save 9"_s));
    QVERIFY(!store.flush());
    QCOMPARE(writes, 8);
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"save 8"_s)));
    QVERIFY(store.problem());
    QCOMPARE(store.problem()->folder, folder());
    {
        std::lock_guard lock(mutex);
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.constFirst().startsWith(folder() + u": "_s), qPrintable(failures.constFirst()));
    }

    folderSyncFails = false;
    QTRY_COMPARE(onDisk(statePath()), std::optional(marked(u"save 9"_s)));
    QTRY_VERIFY(!store.problem());
    QVERIFY(store.flush());
}

void StateStoreTest::aSetAsideCopyIsOnTheDiskBeforeTheFileIsReplaced() {
    // A linked state file that cannot be used is copied aside beside the file the link leads to, and
    // the copy's name is on the disk (its folder synced) before the next write replaces the file: a
    // power cut right after that write must not take the copy with it.
    const QString dotfiles = m_dir->path() + u"/dotfiles"_s;
    QVERIFY(QDir().mkpath(dotfiles));
    QVERIFY(QDir().mkpath(folder()));
    writeFile(dotfiles + u"/state.json"_s, "{\"not json"_ba);
    QVERIFY(QFile::link(dotfiles + u"/state.json"_s, statePath()));
    std::mutex mutex;
    QStringList events;
    StateStore store(
        statePath(), {},
        [&](const QString &path, const QByteArray &bytes) {
            {
                std::lock_guard lock(mutex);
                events.append(u"write"_s);
            }
            return StateStore::writeFile(path, bytes);
        },
        [&](const QString &synced) {
            {
                std::lock_guard lock(mutex);
                events.append(u"sync "_s + QFileInfo(synced).fileName());
            }
            return DurableFile::syncFolder(QFile::encodeName(synced));
        });
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::setAside);
    QCOMPARE(setAsideFiles(dotfiles).size(), 1);
    store.save(marked(u"new"_s));
    QVERIFY(store.flush());
    std::lock_guard lock(mutex);
    QVERIFY2(events.indexOf(u"sync dotfiles"_s) >= 0 && events.indexOf(u"sync dotfiles"_s) < events.indexOf(u"write"_s),
             qPrintable(events.join(u", "_s)));
}

void StateStoreTest::aFolderThatCannotBeSyncedAtAllKeepsSaving_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("filesToo");
    QTest::addColumn<bool>("synced"); // counts as synced: saving goes on
    QTest::newRow("EINVAL") << EINVAL << false << true;
    QTest::newRow("ENOTSUP") << ENOTSUP << false << true;
    QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP << false << true;
    QTest::newRow("ENOSYS") << ENOSYS << false << true;
    QTest::newRow("ENOTSUP, files too") << ENOTSUP << true << true;
    QTest::newRow("EIO") << EIO << false << false;
}

void StateStoreTest::aFolderThatCannotBeSyncedAtAllKeepsSaving() {
    // A file system that cannot sync folders at all (some FUSE and network file systems, where a linked
    // state file may well live) says so with its errno: its folders count as synced, and saving goes on
    // for good. Only a sync that fails for real holds writes after a few files, told as a refused save.
    QFETCH(int, error);
    QFETCH(bool, filesToo);
    QFETCH(bool, synced);
    SyncAnswering::answer(error, filesToo);
    const auto answerAgain = qScopeGuard([] { SyncAnswering::answer(0); });
    StateStore store(statePath(), FolderSyncFailing::timings(), SyncAnswering::writer(),
                     SyncAnswering::folderSyncer());
    QCOMPARE(store.load(), StoredState());
    std::mutex mutex;
    QStringList failures;
    QList<bool> durable;
    store.setFailureHandler([&](const QString &folder, const QString &reason) {
        std::lock_guard lock(mutex);
        failures.append(folder + u": "_s + reason);
    });
    store.setWrittenHandler([&](const StateStore::FileMark &, bool inPlaceForGood) {
        std::lock_guard lock(mutex);
        durable.append(inPlaceForGood);
    });

    int onTheDisk = 0;
    for (int i = 1; i <= 12; ++i) {
        store.save(marked(u"save %1"_s.arg(i)));
        if (store.flush())
            onTheDisk = i;
    }
    if (synced) {
        QCOMPARE(onTheDisk, 12);
        QCOMPARE(onDisk(statePath()), std::optional(marked(u"save 12"_s)));
        QVERIFY(!store.problem());
        std::lock_guard lock(mutex);
        QVERIFY(failures.isEmpty());
        QCOMPARE(durable, QList<bool>(12, true));
        return;
    }
    QCOMPARE(onTheDisk, 8);
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"save 8"_s)));
    QVERIFY(store.problem());
    QCOMPARE(store.problem()->folder, folder());
    QCOMPARE(store.problem()->reason, QString::fromLocal8Bit(std::strerror(EIO)));
    QCOMPARE(store.problem()->unsavedChanges, 4);
    {
        std::lock_guard lock(mutex);
        QCOMPARE(failures, QStringList{folder() + u": "_s + QString::fromLocal8Bit(std::strerror(EIO))});
    }
    // The folder syncs again: the newest state follows by itself.
    SyncAnswering::answer(0);
    QTRY_COMPARE(onDisk(statePath()), std::optional(marked(u"save 12"_s)));
    QTRY_VERIFY(!store.problem());
    QVERIFY(store.flush());
}

void StateStoreTest::aFileMovedAsideCountsOnceItsFolderIsSynced() {
    // An unusable file moved aside keeps its bytes under the new name only once its folder is synced:
    // until then a new file taking the old name could reach the disk without the move, and a power cut
    // would leave neither. Writing waits for that folder, told as a refused save of it.
    writeFile(statePath(), "{\"not json"_ba);
    SyncAnswering::answer(EIO);
    const auto answerAgain = qScopeGuard([] { SyncAnswering::answer(0); });
    StateStore store(statePath(), FolderSyncFailing::timings(), SyncAnswering::writer(),
                     SyncAnswering::folderSyncer());
    std::mutex mutex;
    QStringList failures;
    store.setFailureHandler([&](const QString &folder, const QString &reason) {
        std::lock_guard lock(mutex);
        failures.append(folder + u": "_s + reason);
    });
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QCOMPARE(store.load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::setAside);
    const QStringList aside = setAsideFiles(folder());
    QCOMPARE(aside.size(), 1);

    store.save(marked(u"new"_s));
    QVERIFY(!store.flush());
    QVERIFY(!QFileInfo::exists(statePath()));
    QVERIFY(store.problem());
    QCOMPARE(store.problem()->folder, folder());
    {
        std::lock_guard lock(mutex);
        QCOMPARE(failures, QStringList{folder() + u": "_s + QString::fromLocal8Bit(std::strerror(EIO))});
    }

    SyncAnswering::answer(0);
    QTRY_COMPARE(onDisk(statePath()), std::optional(marked(u"new"_s)));
    QTRY_VERIFY(!store.problem());
    QCOMPARE(setAsideFiles(folder()), aside);
    QCOMPARE(readFile(folder() + u'/' + aside.constFirst()), "{\"not json"_ba);
}

void StateStoreTest::aFailedStateIsNeverWrittenOverANewerOne_data() {
    QTest::addColumn<int>("heldResult"); // how the retry that was under way ends
    QTest::newRow("the retry under way fails") << ENOSPC;
    QTest::newRow("the retry under way succeeds") << 0;
}

void StateStoreTest::aFailedStateIsNeverWrittenOverANewerOne() {
    QFETCH(int, heldResult);
    ControlledWriter disk;
    disk.setFailing(true);
    disk.holdCall = 1; // the first retry
    Timings timings;
    timings.stateWriteRetryFirst = 1ms;
    timings.stateWriteRetryLongest = 1ms;
    StateStore store(statePath(), timings, disk.writer());
    QCOMPARE(store.load(), StoredState());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Saving the state failed: "_s));
    store.save(marked(u"older"_s));
    // The retry timer's attempt is held while the newer state arrives.
    disk.waitUntilHeld();
    store.save(marked(u"newer"_s));
    disk.setFailing(false);
    disk.release(heldResult);
    QVERIFY(store.flush());
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"newer"_s)));
    // Whatever the store still held would be written now.
    QVERIFY(store.flush());
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"newer"_s)));
    QCOMPARE(disk.markers(), (QStringList{u"older"_s, u"older"_s, u"newer"_s}));
}

void StateStoreTest::aFlushDuringARetryTriesOnceMore() {
    ControlledWriter disk;
    disk.setFailing(true);
    disk.holdCall = 1; // the first retry
    Timings timings;
    timings.stateWriteRetryFirst = 1ms;
    timings.stateWriteRetryLongest = 1h; // after the held one, only flushes write
    StateStore store(statePath(), timings, disk.writer());
    QCOMPARE(store.load(), StoredState());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Saving the state failed: "_s));
    store.save(marked(u"unsaved"_s));
    disk.waitUntilHeld();

    std::atomic<pid_t> flusher = 0;
    std::atomic<bool> result = false;
    std::thread flushing([&] {
        flusher = pid_t(::gettid());
        result = store.flush();
    });
    // The flush waits for the retry under way; that retry then fails, but the disk takes the
    // state again.
    QVERIFY(QTest::qWaitFor([&] { return flusher != 0 && waitsOnAFutex(flusher); }, 10000));
    disk.setFailing(false);
    disk.release(ENOSPC);
    flushing.join();
    QVERIFY(result);
    QCOMPARE(disk.written().size(), 3);
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"unsaved"_s)));
}

// How a link stands for the state file.
enum class LinkShape { chainOfTwo, dangling, danglingIntoMissingFolder };
Q_DECLARE_METATYPE(LinkShape)

void StateStoreTest::aLinkStaysALink_data() {
    QTest::addColumn<LinkShape>("shape");
    QTest::newRow("a chain of two links") << LinkShape::chainOfTwo;
    QTest::newRow("a dangling link") << LinkShape::dangling;
    QTest::newRow("a dangling link into a missing folder") << LinkShape::danglingIntoMissingFolder;
}

void StateStoreTest::aLinkStaysALink() {
    QFETCH(LinkShape, shape);
    // support/state.json -> links/state.json (relative) [-> <dir>/dotfiles/verbly/state.json]
    const QString links = m_dir->path() + u"/links"_s;
    const QString dotfiles = m_dir->path() + u"/dotfiles/verbly"_s;
    const QString target = dotfiles + u"/state.json"_s;
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(QDir().mkpath(links));
    QList<std::pair<QString, QString>> chain; // link, what it says
    switch (shape) {
    case LinkShape::chainOfTwo:
        chain = {{statePath(), u"../links/state.json"_s}, {links + u"/state.json"_s, target}};
        writeFile(target, encodeStoredState(marked(u"before"_s)));
        ::chmod(QFile::encodeName(target).constData(), 0640);
        break;
    case LinkShape::dangling:
        QVERIFY(QDir().mkpath(dotfiles));
        chain = {{statePath(), target}};
        break;
    case LinkShape::danglingIntoMissingFolder:
        chain = {{statePath(), target}};
        break;
    }
    for (const auto &[link, says] : chain)
        QCOMPARE(::symlink(QFile::encodeName(says).constData(), QFile::encodeName(link).constData()), 0);

    StateStore store(statePath());
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    // No folder is made where the link leads (a network folder not mounted yet): the file there
    // cannot be read, which the load says; the save fails, says where, and is written once the
    // folder is there (without a file in it, nothing stands in the way).
    if (shape == LinkShape::danglingIntoMissingFolder)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot be reached"_s));
    QCOMPARE(store.load(&outcome), shape == LinkShape::chainOfTwo ? marked(u"before"_s) : StoredState());
    QCOMPARE(outcome, shape == LinkShape::chainOfTwo               ? StateStore::LoadOutcome::usableFile
                      : shape == LinkShape::danglingIntoMissingFolder ? StateStore::LoadOutcome::unreachable
                                                                      : StateStore::LoadOutcome::noFile);
    store.save(marked(u"after"_s));
    if (shape == LinkShape::danglingIntoMissingFolder) {
        QVERIFY(!store.flush());
        QVERIFY(!QFileInfo::exists(m_dir->path() + u"/dotfiles"_s));
        QCOMPARE(store.problem()->folder, dotfiles);
        QCOMPARE(store.problem()->reason, QString::fromLocal8Bit(std::strerror(ENOENT)));
        QVERIFY(QDir().mkpath(dotfiles));
    }
    QVERIFY(store.flush());
    QVERIFY(!store.problem());

    // Every link is still the link it was; the file at the end of the chain holds the state.
    for (const auto &[link, says] : chain) {
        QVERIFY2(QFileInfo(link).isSymLink(), qPrintable(link));
        QByteArray text(4096, '\0');
        const ssize_t length = ::readlink(QFile::encodeName(link).constData(), text.data(), size_t(text.size()));
        QCOMPARE(QFile::decodeName(text.left(length)), says);
    }
    QCOMPARE(onDisk(target), std::optional(marked(u"after"_s)));
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"after"_s)));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, shape == LinkShape::chainOfTwo ? 0640u : 0600u);
    for (const QString &where : {folder(), links, dotfiles})
        QCOMPARE(QDir(where).entryList(QDir::Files | QDir::Hidden | QDir::System).filter(u".tmp"_s), QStringList());
    QCOMPARE(StateStore(statePath()).load(), marked(u"after"_s));
}

// What stands at the end of the link when its folder comes back.
enum class ComesBack { usableFile, noFile, unusableFile };
Q_DECLARE_METATYPE(ComesBack)

void StateStoreTest::aLinksFileAwayAtLoadIsReadBeforeAnythingIsWrittenThere_data() {
    QTest::addColumn<ComesBack>("back");
    QTest::newRow("a usable file: handed over, written only after the merge") << ComesBack::usableFile;
    QTest::newRow("no file: the waiting state is written") << ComesBack::noFile;
    QTest::newRow("an unusable file: set aside beside it, then written") << ComesBack::unusableFile;
}

void StateStoreTest::aLinksFileAwayAtLoadIsReadBeforeAnythingIsWrittenThere() {
    QFETCH(ComesBack, back);
    // support/state.json -> mounted/state.json, the folder "mounted" away at the start.
    const QString mounted = m_dir->path() + u"/mounted"_s;
    const QString away = m_dir->path() + u"/unmounted"_s;
    const QString target = mounted + u"/state.json"_s;
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(QDir().mkpath(away));
    const QByteArray held = back == ComesBack::unusableFile ? QByteArray("{\"messages\": 3")
                                                            : encodeStoredState(marked(u"held"_s));
    if (back != ComesBack::noFile)
        writeFile(away + u"/state.json"_s, held);
    QVERIFY(QFile::link(target, statePath()));

    Timings timings = Timings{}.scaled(0.01);
    StateStore store(statePath(), timings);
    std::mutex mutex;
    std::optional<StoredState> found;
    int foundCalls = 0;
    store.setFoundHandler([&](std::optional<StoredState> state) {
        std::lock_guard lock(mutex);
        found = std::move(state);
        ++foundCalls;
    });
    StateStore::LoadOutcome outcome = StateStore::LoadOutcome::usableFile;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"cannot be reached"_s));
    QCOMPARE(store.load(&outcome), StoredState());
    QCOMPARE(outcome, StateStore::LoadOutcome::unreachable);
    // Saving counts as failing from the start, and says where.
    QVERIFY(store.problem());
    QCOMPARE(store.problem()->folder, mounted);

    store.save(marked(u"while away"_s));
    QVERIFY(!store.flush());
    QTest::qWait(50); // looked at again meanwhile
    QVERIFY(!QFileInfo::exists(mounted));

    // The folder is back.
    QVERIFY(QFile::rename(away, mounted));
    if (back == ComesBack::usableFile) {
        QVERIFY(QTest::qWaitFor([&] {
            std::lock_guard lock(mutex);
            return found.has_value();
        }));
        QCOMPARE(*found, marked(u"held"_s));
        // Nothing is written over it until the merged state comes, however long that takes.
        QVERIFY(!store.flush());
        store.save(marked(u"a later save"_s));
        QVERIFY(!store.flush());
        QTest::qWait(50);
        QCOMPARE(readFile(target), held);
        QVERIFY(store.problem());
        store.saveMerged(marked(u"merged"_s));
        QVERIFY(store.flush());
        QCOMPARE(onDisk(target), std::optional(marked(u"merged"_s)));
        QCOMPARE(foundCalls, 1);
    } else {
        QVERIFY(QTest::qWaitFor([&] { return !store.problem(); }));
        QVERIFY(store.flush());
        QCOMPARE(onDisk(target), std::optional(marked(u"while away"_s)));
        // Told that no usable file was there, once.
        QVERIFY(QTest::qWaitFor([&] {
            std::lock_guard lock(mutex);
            return foundCalls == 1;
        }));
        QVERIFY(!found);
        const QStringList aside = QDir(mounted).entryList({u"state-before-sync-*"_s}, QDir::Files);
        if (back == ComesBack::unusableFile) {
            QCOMPARE(aside.size(), 1);
            QCOMPARE(readFile(mounted + u"/"_s + aside.first()), held);
        } else {
            QVERIFY(aside.isEmpty());
        }
    }
    QVERIFY(QFileInfo(statePath()).isSymLink());
    QVERIFY(!store.problem());
}

void StateStoreTest::aRemovedFolderIsMadeAgainPrivate() {
    StateStore store(statePath());
    QCOMPARE(store.load(), StoredState());
    store.save(marked(u"first"_s));
    QVERIFY(store.flush());

    // The support folder goes while the program runs: the next save makes it again, private.
    QVERIFY(QDir(m_dir->path()).removeRecursively());
    store.save(marked(u"second"_s));
    QVERIFY(store.flush());
    QCOMPARE(onDisk(statePath()), std::optional(marked(u"second"_s)));
    struct stat info {};
    for (const QString &made : {m_dir->path(), folder()}) {
        QCOMPARE(::stat(QFile::encodeName(made).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, 0700u);
    }
    QCOMPARE(::stat(QFile::encodeName(statePath()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, 0600u);

    // A mode the user gave the file is kept.
    QCOMPARE(::chmod(QFile::encodeName(statePath()).constData(), 0640), 0);
    store.save(marked(u"third"_s));
    QVERIFY(store.flush());
    QCOMPARE(::stat(QFile::encodeName(statePath()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, 0640u);
}

void StateStoreTest::staleTemporaryFilesAreRemovedAtStart() {
    // state.json is a link into another folder: the writer's new files lie beside its target.
    const QString elsewhere = m_dir->path() + u"/elsewhere"_s;
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(QDir().mkpath(elsewhere));
    writeFile(elsewhere + u"/real.json"_s, encodeStoredState(marked(u"kept"_s)));
    QVERIFY(QFile::link(elsewhere + u"/real.json"_s, statePath()));

    const QStringList stale{
        folder() + u"/state.json.verbly-new-0123456789abcdef.tmp"_s, // the writer's names
        folder() + u"/state.json.verbly-new-00000000000003e8.tmp"_s,
        elsewhere + u"/real.json.verbly-new-fedcba9876543210.tmp"_s,
    };
    // Everything else is somebody's: copies a person keeps beside the state, and names of the
    // writer's shape that are not exactly the writer's.
    const QStringList kept{
        folder() + u"/state-before-sync-1700000000000.json"_s,
        folder() + u"/state.json.beforeupdate"_s,
        folder() + u"/state.json.oldlaptop22"_s,
        folder() + u"/state.json.keepthisone"_s,
        folder() + u"/state.json.mybackup2026"_s,
        folder() + u"/state.json.bak"_s,
        folder() + u"/state.json.1"_s,
        folder() + u"/state.json.1a2b3c4d5e6f7.tmp"_s,
        folder() + u"/state.json.abcdefghijk"_s,
        folder() + u"/state.json.verbly-new-0123456789abcdef"_s,
        folder() + u"/state.json.verbly-new-0123456789ABCDEF.tmp"_s,
        folder() + u"/state.json.verbly-new-0123456789abcdef0.tmp"_s,
        folder() + u"/session.json.verbly-new-0123456789abcdef.tmp"_s,
        elsewhere + u"/real.json.beforeupdate"_s,
        elsewhere + u"/real.json.mybackup2026"_s,
        elsewhere + u"/state.json.verbly-new-0123456789abcdef.tmp"_s,
    };
    for (const QString &path : stale + kept)
        writeFile(path, "{\"partial");
    QVERIFY(QDir().mkpath(folder() + u"/state.json.verbly-new-0123456789abcdee.tmp"_s)); // a folder

    StateStore store(statePath());
    QCOMPARE(store.load(), marked(u"kept"_s));
    for (const QString &path : stale)
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    for (const QString &path : kept)
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    QVERIFY(QFileInfo(folder() + u"/state.json.verbly-new-0123456789abcdee.tmp"_s).isDir());
    QVERIFY(QFileInfo(statePath()).isSymLink());
}

void StateStoreTest::theFolderIsSyncedAfterTheRename() {
    // The kernel's record of the writer's calls, as strace sees them in a child that saves once.
    const QString trace = m_dir->path() + u"/calls.txt"_s;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childModeVariable), u"save-full"_s);
    environment.insert(QString::fromLatin1(childPathVariable), statePath());
    environment.insert(u"ASAN_OPTIONS"_s, u"detect_leaks=0"_s); // the leak check cannot run traced
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(u"strace"_s, {u"-f"_s, u"-s"_s, u"4096"_s, u"-e"_s, u"trace=openat,rename,fsync"_s, u"-o"_s,
                              trace, u"--"_s, QCoreApplication::applicationFilePath()});
    if (!child.waitForStarted())
        QSKIP("strace is not installed");
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(onDisk(statePath()), std::optional(SampleState::full()));

    // The new file renamed over the state file, then the folder opened and synced.
    const QStringList calls = QString::fromUtf8(readFile(trace)).split(QLatin1Char('\n'));
    const QRegularExpression rename(
        u"rename\\(\"[^\"]*/state\\.json\\.verbly-new-[0-9a-f]{16}\\.tmp\", \""_s +
        QRegularExpression::escape(statePath()) + u"\"\\) = 0"_s);
    const QRegularExpression openFolder(u"openat\\(AT_FDCWD, \""_s + QRegularExpression::escape(folder()) +
                                        u"\", O_RDONLY\\|.*O_DIRECTORY.*\\) = (\\d+)"_s);
    qsizetype at = 0;
    while (at < calls.size() && !rename.match(calls.at(at)).hasMatch())
        ++at;
    QVERIFY2(at < calls.size(), qPrintable(calls.join(u'\n')));
    QString folderFd;
    for (; at < calls.size() && folderFd.isEmpty(); ++at) {
        if (const QRegularExpressionMatch match = openFolder.match(calls.at(at)); match.hasMatch())
            folderFd = match.captured(1);
    }
    QVERIFY2(!folderFd.isEmpty(), "the folder is not opened after the rename");
    const QRegularExpression syncFolder(u"fsync\\("_s + folderFd + u"\\)\\s+= 0"_s);
    bool synced = false;
    for (; at < calls.size() && !synced; ++at)
        synced = syncFolder.match(calls.at(at)).hasMatch();
    QVERIFY2(synced, "the folder is not synced after the rename");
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
    // Whatever new file the last kill left behind is one of the writer's, and goes at the next
    // start.
    const QStringList left = QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : left)
        QVERIFY2(name == u"state.json"_s || StateStore::isTemporaryName(name, u"state.json"_s), qPrintable(name));
    StateStore(statePath()).load();
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{u"state.json"_s});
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
