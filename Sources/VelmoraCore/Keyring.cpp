#include "Keyring.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

struct Keyring::Job {
    enum class Kind { read, write, remove };
    Kind kind = Kind::read;
    quint64 id = 0;
    bool mayAsk = false;
    QString secret;
};

// What the keyring and its thread share. The thread keeps it (and the store) for as long as it
// runs, which may be longer than the keyring: a call that never returns keeps it to the end.
struct Keyring::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    // The call under way: its job and what ends it early.
    std::optional<Job::Kind> runningKind;
    quint64 running = 0;
    std::shared_ptr<CredentialStore::Abandon> abandon;
    // Told of each answer while it lives; cleared, under the mutex, when it goes.
    Keyring *receiver = nullptr;
    bool stopping = false;

    // Whether a write or a removal is still to be made.
    [[nodiscard]] bool changesLeft() const {
        if (runningKind && *runningKind != Job::Kind::read)
            return true;
        return std::any_of(queue.cbegin(), queue.cend(), [](const Job &job) { return job.kind != Job::Kind::read; });
    }
};

Keyring::Keyring(std::shared_ptr<CredentialStore> store, Timings::ms answerLimit, Timings::ms quitGrace,
                 QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_shared(std::make_shared<Shared>()), m_answerLimit(answerLimit),
      m_quitGrace(quitGrace) {
    m_shared->receiver = this;
}

Keyring::~Keyring() {
    std::unique_lock lock(m_shared->mutex);
    m_shared->receiver = nullptr;
    if (m_worker.joinable()) {
        // A read waits for nothing at the end; the writes and removals asked for before it get a
        // moment, so that a token stored just before a quit is kept.
        std::erase_if(m_shared->queue, [](const Job &job) { return job.kind == Job::Kind::read; });
        if (m_shared->runningKind == Job::Kind::read && m_shared->abandon)
            m_shared->abandon->abandon();
        m_shared->changed.wait_for(lock, m_quitGrace, [&] { return !m_shared->changesLeft(); });
        m_shared->queue.clear();
        m_shared->stopping = true;
        if (m_shared->abandon)
            m_shared->abandon->abandon();
        const bool idle = m_shared->running == 0;
        m_shared->changed.notify_all();
        lock.unlock();
        // A call that does not end when abandoned keeps its thread: it ends with the process.
        if (idle)
            m_worker.join();
        else
            m_worker.detach();
    }
}

void Keyring::read(bool mayAsk, std::function<void(const Found &)> answer) {
    Job job;
    job.kind = Job::Kind::read;
    job.mayAsk = mayAsk;
    ask(std::move(job), Waiting{std::move(answer), {}, nullptr});
}

void Keyring::write(const QString &secret, std::function<void(const Done &)> done) {
    Job job;
    job.kind = Job::Kind::write;
    job.secret = secret;
    ask(std::move(job), Waiting{{}, std::move(done), nullptr});
}

void Keyring::remove(std::function<void(const Done &)> done) {
    Job job;
    job.kind = Job::Kind::remove;
    ask(std::move(job), Waiting{{}, std::move(done), nullptr});
}

void Keyring::ask(Job job, Waiting waiting) {
    if (m_store->answersAtOnce()) {
        // Nothing to wait for: asked here, answered before this returns.
        if (job.kind == Job::Kind::read) {
            const Found found = m_store->read(job.mayAsk);
            if (waiting.answer)
                waiting.answer(found);
        } else {
            const Done done = job.kind == Job::Kind::write ? m_store->write(job.secret) : m_store->remove();
            if (waiting.done)
                waiting.done(done);
        }
        return;
    }
    job.id = ++m_lastId;
    waiting.limit = new QTimer(this);
    waiting.limit->setSingleShot(true);
    waiting.limit->setInterval(m_answerLimit);
    connect(waiting.limit, &QTimer::timeout, this, [this, id = job.id] { timedOut(id); });
    waiting.limit->start();
    m_pending.emplace(job.id, std::move(waiting));
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(std::move(job));
    }
    m_shared->changed.notify_all();
    if (!m_worker.joinable())
        m_worker = std::thread(&Keyring::work, m_shared, m_store);
}

void Keyring::work(std::shared_ptr<Shared> shared, std::shared_ptr<CredentialStore> store) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        if (shared->stopping)
            return;
        Job job = std::move(shared->queue.front());
        shared->queue.pop_front();
        auto abandon = std::make_shared<CredentialStore::Abandon>();
        shared->running = job.id;
        shared->runningKind = job.kind;
        shared->abandon = abandon;
        lock.unlock();

        Found found;
        Done done;
        switch (job.kind) {
        case Job::Kind::read:
            found = store->read(job.mayAsk, *abandon);
            break;
        case Job::Kind::write:
            done = store->write(job.secret, *abandon);
            break;
        case Job::Kind::remove:
            done = store->remove(*abandon);
            break;
        }

        lock.lock();
        shared->running = 0;
        shared->runningKind.reset();
        shared->abandon.reset();
        shared->changed.notify_all();
        if (Keyring *receiver = shared->receiver) {
            QMetaObject::invokeMethod(
                receiver, [receiver, id = job.id, found, done] { receiver->answered(id, found, done); },
                Qt::QueuedConnection);
        }
    }
}

void Keyring::answered(quint64 id, const Found &found, const Done &done) {
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return; // answered already, as timed out
    Waiting waiting = std::move(it->second);
    m_pending.erase(it);
    waiting.limit->deleteLater();
    if (waiting.answer)
        waiting.answer(found);
    else if (waiting.done)
        waiting.done(done);
}

void Keyring::timedOut(quint64 id) {
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    Waiting waiting = std::move(it->second);
    m_pending.erase(it);
    waiting.limit->deleteLater();
    {
        // Under way: it ends as soon as it can (and takes its prompt down); still waiting: it goes.
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->running == id && m_shared->abandon)
            m_shared->abandon->abandon();
        std::erase_if(m_shared->queue, [id](const Job &job) { return job.id == id; });
    }
    const QString why = QStringLiteral("the keyring did not answer within %1 s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(m_answerLimit).count());
    if (waiting.answer)
        waiting.answer(Found::unreadable(why));
    else if (waiting.done)
        waiting.done(Done{false, why});
}
