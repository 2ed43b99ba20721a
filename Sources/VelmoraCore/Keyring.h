// The credential store as the GUI thread uses it: every call is made on a thread of the keyring's
// own, one after another in the order asked, and answered on the GUI thread, so that a keyring that
// prompts, hangs or goes away never holds up the program.
//
// Every call is answered within a time limit: one that the store has not answered by then is
// abandoned (a prompt it put up goes with it) and answered as failed, a read as unreadable. A store
// that answers at once (one in memory) is asked on the caller's thread instead, and its answer comes
// before the call returns.
#pragma once

#include "CredentialStore.h"
#include "Timings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <thread>

class QTimer;

class Keyring final : public QObject {
    Q_OBJECT
public:
    using Found = CredentialStore::Found;
    using Done = CredentialStore::Done;

    // `answerLimit`: the longest any call may go unanswered; `quitGrace`: how long the keyring's end
    // waits for the writes and removals asked for before it (see the destructor).
    Keyring(std::shared_ptr<CredentialStore> store, Timings::ms answerLimit, Timings::ms quitGrace,
            QObject *parent = nullptr);
    // Waits at most the quit grace for the writes and removals still to be made (a token stored just
    // before the program ends), then ends the call under way and drops the rest; no answer comes
    // after. Never waits for a read.
    ~Keyring() override;

    // The answer comes on this object's thread; never after the keyring is gone.
    void read(bool mayAsk, std::function<void(const Found &)> answer);
    void write(const QString &secret, std::function<void(const Done &)> done);
    void remove(std::function<void(const Done &)> done);

    // Whether a call has not been answered yet.
    [[nodiscard]] bool isBusy() const { return !m_pending.empty(); }

private:
    struct Shared;
    struct Job;
    struct Waiting {
        std::function<void(const Found &)> answer; // of a read
        std::function<void(const Done &)> done;    // of a write or a removal
        QTimer *limit = nullptr;
    };
    void ask(Job job, Waiting waiting);
    void answered(quint64 id, const Found &found, const Done &done);
    void timedOut(quint64 id);
    static void work(std::shared_ptr<Shared> shared, std::shared_ptr<CredentialStore> store);

    std::shared_ptr<CredentialStore> m_store;
    std::shared_ptr<Shared> m_shared;
    Timings::ms m_answerLimit;
    Timings::ms m_quitGrace;
    quint64 m_lastId = 0;
    std::map<quint64, Waiting> m_pending;
    std::thread m_worker; // started at the first call that needs it
};
