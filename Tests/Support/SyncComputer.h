// One computer of a user for the account and synchronisation tests: a repository with its own state file,
// session file and credential store, talking to a shared FakeService.
//
//   FakeService fake;
//   fake.addReviewCode("R-ana", "ana@example.com", "Ana");
//   SyncComputer desk(fake), laptop(fake);
//   QVERIFY(desk.signIn("R-ana").succeeded());
//   desk.change([](StoredState &s) { s.bots.append(contact("b1")); });
//   desk.upload();                                  // the debounced upload, run at once
//   laptop.refresh();
//
// Include this header in one test file per executable: it defines ChatRepositoryTesting, the friend through
// which tests reach the repository's private steps.
#pragma once

#include "ChatRepository.h"
#include "FakeService.h"
#include "Fixtures.h"
#include "MemoryCredentialStore.h"
#include "SessionStore.h"
#include "StateFile.h"
#include "StatePayload.h"
#include "StateStore.h"
#include "VerblyAPI.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QLoggingCategory>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The private steps of the repository that the tests drive directly.
struct ChatRepositoryTesting {
    template <typename Change> static bool update(ChatRepository &repository, Change change) {
        return repository.update(change);
    }
    static QCoro::Task<> sync(ChatRepository &repository, bool download) { return repository.sync(download); }
    static QCoro::Task<bool> refreshAccount(ChatRepository &repository) {
        return repository.refreshAccount();
    }
};

namespace SyncFixtures {

using namespace Fixtures;

// The account most tests sign in to, and the route of the synchronised state.
inline const QString anaEmail = QStringLiteral("ana@example.com");
inline const QString statePath = QStringLiteral("/v1/state");
// The other account of the tests that sign in two.
inline const QString boEmail = QStringLiteral("bo@example.com");

// A file's bytes as the disk holds them; empty when it cannot be read.
inline QByteArray fileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A service that holds Ana's and Bo's accounts with these states, each signed in to with its review
// code ("R-ana", "R-bo").
inline std::unique_ptr<FakeService> serviceOfAnaAndBo(const StoredState &ana, const StoredState &bo) {
    auto fake = std::make_unique<FakeService>();
    fake->addReviewCode(QStringLiteral("R-ana"), anaEmail, QStringLiteral("Ana"));
    fake->addReviewCode(QStringLiteral("R-bo"), boEmail, QStringLiteral("Bo"));
    fake->putState(anaEmail, accountPayload(ana).bytes);
    fake->putState(boEmail, accountPayload(bo).bytes);
    return fake;
}

} // namespace SyncFixtures

// Timings whose debounced upload never fires by itself during a test. The service's requests keep
// their real time bounds: no test here waits for one to run out, and a busy machine (the sanitizers,
// tests side by side) must not make a slow answer of the local service a failed request.
inline Timings quietTimings() {
    Timings timings = Timings{}.scaled(0.01);
    timings.uploadDebounce = std::chrono::hours(1);
    const Timings real;
    timings.serviceRequestTimeout = real.serviceRequestTimeout;
    timings.serviceRequestDeadline = real.serviceRequestDeadline;
    timings.serviceTimePerKilobyte = real.serviceTimePerKilobyte;
    timings.requestCeiling = real.requestCeiling;
    timings.stateTransferCeiling = real.stateTransferCeiling;
    return timings;
}

// The disk under a computer's state file, as the test wants it: writing, refusing every write (a folder that
// turned read-only), or holding a write back until told otherwise (a write still under way when the program
// dies). The store's worker thread waits inside a held write.
class StateDisk {
public:
    enum class Mode { write, refuse, hold };

    void set(Mode mode) {
        {
            std::lock_guard lock(m_mutex);
            m_mode = mode;
        }
        m_changed.notify_all();
    }
    // True while a write waits in a hold.
    [[nodiscard]] bool holding() const {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }

    [[nodiscard]] StateStore::FileWriter writer() {
        return [this](const QString &path, const QByteArray &bytes) {
            std::unique_lock lock(m_mutex);
            m_holding = m_mode == Mode::hold;
            m_changed.wait(lock, [this] { return m_mode != Mode::hold; });
            m_holding = false;
            if (m_mode == Mode::refuse)
                return EROFS;
            const std::function<void(const QByteArray &)> look = beforeWrite;
            lock.unlock();
            if (look)
                look(bytes);
            return StateStore::writeFile(path, bytes);
        };
    }

    // Called with the bytes of every state write, just before they go to the disk (on the store's
    // worker thread): the moment the record of those bytes must already be on the disk.
    std::function<void(const QByteArray &)> beforeWrite;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Mode m_mode = Mode::write;
    bool m_holding = false;
};

class SyncComputer {
public:
    explicit SyncComputer(FakeService &fake, const StoredState &initial = {},
                          Timings timings = quietTimings())
        : m_fake(fake), m_timings(std::move(timings)) {
        if (!(initial == StoredState{}))
            writeStateFile(statePath(), initial);
        start();
    }

    // Ends the program on this computer (its last flush, as the program's end makes it) and starts it
    // again from its files; `whileStopped` runs in between.
    void restart(const std::function<void()> &whileStopped = {}) {
        repository->flush();
        repository.reset();
        api.reset();
        session.reset();
        store->flush();
        store.reset();
        if (whileStopped)
            whileStopped();
        start();
    }

    // Ends the program on this computer as a kill, a crash or a power cut does: its files stay exactly as the disk
    // holds them at this moment (with every record the session store was given, the worst case), nothing of the
    // program's own end reaches them, and a held write never lands. Then starts it again from them.
    void kill() {
        session->flush();
        killAt(fileIfAny(statePath()), fileIfAny(m_dir.filePath(QStringLiteral("session.json"))));
    }

    // The same, with the files as they were at an earlier moment (none: no such file then).
    void killAt(const std::optional<QByteArray> &stateFile, const std::optional<QByteArray> &sessionFile) {
        disk->set(StateDisk::Mode::refuse);
        repository.reset();
        api.reset();
        session.reset();
        store.reset();
        putBack(statePath(), stateFile);
        putBack(m_dir.filePath(QStringLiteral("session.json")), sessionFile);
        disk->set(StateDisk::Mode::write);
        start();
    }

    [[nodiscard]] QString statePath() const { return m_dir.filePath(QStringLiteral("state.json")); }
    // The session file, once every write of the session store so far has reached it.
    [[nodiscard]] QString sessionPath() const {
        if (session)
            session->flush();
        return m_dir.filePath(QStringLiteral("session.json"));
    }
    [[nodiscard]] const StoredState &state() const { return repository->state(); }

    // The state as the file holds it once every save has been written.
    [[nodiscard]] StoredState storedState() {
        repository->flush();
        return StateStore(statePath()).load();
    }

    template <typename Change> bool change(Change change) {
        return ChatRepositoryTesting::update(*repository, change);
    }

    TaskOutcome<void> signIn(const QString &reviewCode) {
        return awaitTask(repository->signInWithReviewCode(reviewCode));
    }
    TaskOutcome<void> refresh() { return awaitTask(repository->refresh()); }
    TaskOutcome<void> upload() { return awaitTask(ChatRepositoryTesting::sync(*repository, false)); }
    TaskOutcome<void> download() { return awaitTask(ChatRepositoryTesting::sync(*repository, true)); }
    TaskOutcome<void> signOut() { return awaitTask(repository->signOut()); }
    TaskOutcome<void> deleteAccount() { return awaitTask(repository->deleteAccount()); }

    // The requests this computer's session made (by its bearer token) to method + path.
    [[nodiscard]] QList<FakeService::Request> requests(const QByteArray &method, const QString &path,
                                                       const QString &token) const {
        QList<FakeService::Request> out;
        const QByteArray bearer = "Bearer " + token.toUtf8();
        for (const FakeService::Request &request : m_fake.requests(method, path)) {
            if (request.header("Authorization") == bearer)
                out.append(request);
        }
        return out;
    }

private:
    // First, so that it goes last: the stores write into it until they are gone.
    QTemporaryDir m_dir;

public:
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<StateDisk> disk = std::make_shared<StateDisk>();
    std::unique_ptr<StateStore> store;
    std::unique_ptr<SessionStore> session;
    std::unique_ptr<VerblyAPI> api;
    std::unique_ptr<ChatRepository> repository;

private:
    void start() {
        store = std::make_unique<StateStore>(statePath(), m_timings, disk->writer());
        session = std::make_unique<SessionStore>(sessionPath(), credentials, nullptr, DurableFile::systemCalls(), m_timings);
        api = std::make_unique<VerblyAPI>(m_fake.url(), m_timings);
        repository = std::make_unique<ChatRepository>(*store, *session, *api, m_timings);
    }

    static std::optional<QByteArray> fileIfAny(const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    }
    static void putBack(const QString &path, const std::optional<QByteArray> &bytes) {
        if (!bytes) {
            QFile::remove(path);
            return;
        }
        QFile file(path); // in place: the file keeps its permissions
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*bytes) != bytes->size())
            qFatal("Cannot put %s back", qPrintable(path));
    }

    FakeService &m_fake;
    Timings m_timings;
};

// A file's bytes and modification time, to show that nothing wrote it.
struct FileSnapshot {
    explicit FileSnapshot(const QString &path) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        modified = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        exists = QFileInfo::exists(path);
    }
    friend bool operator==(const FileSnapshot &, const FileSnapshot &) = default;

    QByteArray bytes;
    qint64 modified = 0;
    bool exists = false;
};

// Collects the repository's log lines while it lives (and still passes them on).
class RepositoryLog {
public:
    RepositoryLog() {
        s_current = this;
        m_previous = qInstallMessageHandler(&RepositoryLog::handle);
    }
    ~RepositoryLog() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    RepositoryLog(const RepositoryLog &) = delete;
    RepositoryLog &operator=(const RepositoryLog &) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (s_current && context.category && qstrcmp(context.category, "app.verbly.mac.repository") == 0)
            s_current->lines.append(text);
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, text);
    }

    static inline RepositoryLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};
