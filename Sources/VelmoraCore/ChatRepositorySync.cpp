// Download and upload of the synchronised account state.
//
// The service holds one state per account with a stamp. A download asks for what changed since the stamp
// recorded last and merges it into the local state; an upload sends the account form of the local state,
// based on that stamp, unless its fingerprint shows that the service already holds exactly that. Beside the
// stamp and the fingerprint the session store keeps the contact ids of the service's state, so that the merge
// can tell a contact made here and not uploaded yet from one deleted on another computer, and a fingerprint of
// each of its contacts and of its profile, so that the merge can tell what this computer changed since the
// state both sides last shared from what the other side changed.
#include "ChatRepository.h"

#include "Logging.h"
#include "SessionStore.h"
#include "StatePayload.h"
#include "Stopper.h"
#include "Sync.h"
#include "VerblyAPI.h"

#include <QPointer>

#include <limits>

namespace {

void logSyncFailure(const ProviderError &error) {
    qCCritical(lcRepository, "Syncing failed: %s", qUtf8Printable(error.description()));
}

// The states sent whose fate is unknown (each upload that failed after it may have reached the
// service) that an upload adds to before it asks the service first: a download tells which, if any,
// the service took, and ends the list.
constexpr qsizetype maxStatesSentUnknown = 16;

void logUnreadableState(const QString &description) {
    qCCritical(lcRepository, "The account's saved state couldn't be read: %s", qUtf8Printable(description));
}

} // namespace

QCoro::Task<> ChatRepository::sync(bool download) {
    // Triggers that come while one synchronisation waits (the refresh timer, activations, the debounced
    // upload) join it: a slow line never piles them up in front of a sign-out.
    if (const std::shared_ptr<WaitingSync> waiting = m_waitingSync) {
        waiting->download = waiting->download || download;
        co_await waiting->ended;
        co_return;
    }
    const auto waiting = std::make_shared<WaitingSync>();
    waiting->download = download;
    m_waitingSync = waiting;
    try {
        QCoro::Task<> run = serialized([this, waiting] { return runWaitingSync(waiting); });
        co_await std::move(run);
    } catch (...) {
        waiting->ended.finish();
        throw;
    }
    waiting->ended.finish();
}

QCoro::Task<> ChatRepository::runWaitingSync(std::shared_ptr<WaitingSync> waiting) {
    // Its turn has come: from now on a trigger waits for the next one.
    if (m_waitingSync == waiting)
        m_waitingSync.reset();
    if (m_leaving == Leaving::deleted)
        co_return;
    co_await saveChanges(waiting->download && m_leaving == Leaving::no && !m_quitting);
}

QCoro::Task<> ChatRepository::download(QString token, QString owner, QPointer<Stopper> cancel) {
    QPointer<ChatRepository> self(this);
    const qint64 since = m_session.syncedAt();
    QCoro::Task<RemoteState> request = m_api.state(token, since, std::move(cancel));
    const RemoteState answer = co_await std::move(request);
    if (!self)
        co_return;
    if (answer.unchanged) {
        // The service holds the state of the marks: none of the uploads since took.
        m_session.noneTaken();
        m_downloadBeforeUpload = false;
        confirmStateFile();
        co_return;
    }

    if (!answer.state) {
        // The service holds no state yet: nothing to merge, and the next upload sends.
        recordMarks(answer.updatedAt, std::nullopt, QSet<QString>{}, std::nullopt, owner, m_lastSave);
        m_downloadBeforeUpload = false;
        confirmStateFile();
        co_return;
    }

    StoredState server = forAccount(*answer.state);
    // The service's state, not the merged one: when the merge keeps something of its own, the next upload
    // sends it.
    QCoro::Task<AccountPayload> encoding = accountPayloadInBackground(server, &m_stopper);
    const AccountPayload payload = co_await std::move(encoding);
    if (!self)
        co_return;
    const QSet<QString> serverContacts = contactIds(server);
    const SharedFingerprints serverShared = sharedFingerprints(server);
    // An id that is unknown (never recorded) counts as never synchronised: a local contact the service
    // lacks is then kept rather than lost. What this computer changed since the marks' state is kept
    // where the service did not change it too, and what it sent since is its own.
    StoredState merged = adopting(m_state, server, m_session.syncedContactIds().value_or(QSet<QString>{}),
                                  m_session.marks().syncedShared, m_session.sentSinceMarks());
    // The merged state and its marks land as one: the marks are recorded for the save of the merged
    // state before that save is handed over, so that its file never lands under the older marks (a start
    // after a kill would take the other side's new contacts for ones made here).
    const bool changes = !(merged == m_state);
    const quint64 mergedSave = changes && m_lastSave != std::numeric_limits<quint64>::max() ? m_lastSave + 1 : m_lastSave;
    recordMarks(answer.updatedAt, payload.fingerprint, serverContacts, serverShared, owner, mergedSave);
    if (changes)
        commit(std::move(merged));
    m_downloadBeforeUpload = false;
    confirmStateFile();
}

QCoro::Task<> ChatRepository::sessionWritten(quint64 write) {
    while (!m_session.hasWritten(write) && !isStopped()) {
        StopperDetail::SignalOrStop wait(&m_session, &SessionStore::writeEnded, &m_stopper);
        co_await wait.next();
    }
}

QCoro::Task<> ChatRepository::saveChanges(bool download) {
    QPointer<ChatRepository> self(this);
    // Nothing of the account goes before the keyring has said which token it has.
    co_await keyringAnswer();
    if (!self || isStopped())
        co_return;
    const std::optional<QString> token = m_session.token();
    if (!token)
        co_return;
    const QString owner = m_session.account()->email;

    // Failures end the run after one log line; the next trigger tries again.
    std::optional<ProviderError> failure;
    std::optional<QString> unreadable;
    try {
        // A state that did not come from the state file is never sent before the account's own has been
        // fetched: it may be an empty one standing in for a damaged file.
        const bool tooManyUnknown = m_session.sentSinceMarks().size() >= maxStatesSentUnknown &&
                                    m_leaving == Leaving::no && !m_quitting;
        if (download || m_downloadBeforeUpload || tooManyUnknown) {
            // The way out may give this download up while its request is under way, and go on to the upload
            // at once: the marks stay as they were, so an account that moved on meanwhile answers the upload
            // with a conflict, and the merge comes then. Not so for a state that has never been merged with
            // the account's: that one is never sent without the download.
            Stopper cancel;
            if (!m_downloadBeforeUpload)
                m_syncDownload = &cancel;
            try {
                QCoro::Task<> downloading = this->download(*token, owner, &cancel);
                co_await std::move(downloading);
            } catch (const ProviderError &) {
                if (!cancel.isStopped())
                    throw;
            }
            if (!self)
                co_return;
            m_syncDownload.clear();
        }
        // Before the state file has been read, nothing says what of it the account lacks.
        if (m_fileUnread)
            co_return;
        for (int attempt = 0;; ++attempt) {
            // Encoded once per attempt, off the GUI thread: the bytes sent are the bytes fingerprinted, and
            // they are those of the state as the attempt began.
            const QSet<QString> sentContacts = contactIds(m_state);
            const SharedFingerprints sentShared = sharedFingerprints(m_state);
            const quint64 version = m_stateVersion;
            const quint64 sentSave = m_lastSave; // the save of the state sent
            QCoro::Task<AccountPayload> encoding = accountPayloadInBackground(m_state, &m_stopper);
            const AccountPayload payload = co_await std::move(encoding);
            if (!self)
                co_return;
            if (m_session.syncedFingerprint() == payload.fingerprint) {
                m_heldVersion = version;
                co_return;
            }

            // What goes is recorded as sent before it goes: should its answer never come (a line lost, the
            // program ended before it wrote the answer down), a later merge still knows the service's copy
            // of it as this computer's own, not as the other side's change.
            const SessionStore::Sending recorded = m_session.sending(sentShared);
            QCoro::Task<> recording = sessionWritten(recorded.write);
            co_await std::move(recording);
            if (!self || isStopped())
                co_return;

            bool conflict = false;
            try {
                QCoro::Task<qint64> request = m_api.saveState(*token, payload.bytes, m_session.syncedAt());
                const qint64 stamp = co_await std::move(request);
                if (!self)
                    co_return;
                recordMarks(stamp, payload.fingerprint, sentContacts, sentShared, owner, sentSave);
                m_heldVersion = version;
                co_return;
            } catch (const ProviderError &error) {
                // An upload that never arrived, or that the service refused (a conflict among them), is
                // not the service's copy: offline, the states tried do not pile up in the session file.
                // Any other failure may have come after the service stored it.
                const bool refused = error.status && *error.status >= 400 && *error.status < 500;
                if (self && recorded.added && (error.neverArrived || refused) && m_session.owner() == owner)
                    m_session.notTaken(sentShared);
                if (error.status != 409)
                    throw;
                conflict = true;
            }
            if (!self)
                co_return;
            // Another computer uploaded first: take its state in and try once more.
            if (conflict) {
                QCoro::Task<> downloading = this->download(*token, owner);
                co_await std::move(downloading);
                if (!self || attempt == 1)
                    co_return;
            }
        }
    } catch (const ProviderError &error) {
        failure = error;
    } catch (const JsonError &error) {
        unreadable = error.description();
    } catch (const std::exception &error) {
        unreadable = QString::fromUtf8(error.what());
    }
    // A run cut short by a stop failed at nothing.
    if (!self || isStopped())
        co_return;

    if (unreadable) {
        logUnreadableState(*unreadable);
        co_return;
    }
    if (failure) {
        logSyncFailure(*failure);
        // Only the refused token ends the session; one that replaced it meanwhile stays.
        if (failure->status == 401 && m_session.token() == token)
            m_session.expire();
    }
}
