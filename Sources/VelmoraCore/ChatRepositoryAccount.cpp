// Operations of ChatRepository on the signed-in account: sign-in and the adoption of the new session, the
// account check and refresh, sign-out, deletion and forgetting the account.
//
// Everything that touches the synchronised state (adoption, uploads, downloads, forgetting) goes through the
// account chain, so these never overlap. The sign-in request, the account check and the delete request are
// not chained. Sign-in, sign-out and deletion run in tasks of their own, so that they end as they should even
// when the screen that started them closes.
#include "ChatRepository.h"

#include "Logging.h"
#include "SessionStore.h"
#include "Stopper.h"
#include "StateStore.h"
#include "Sync.h"
#include "VerblyAPI.h"

#include <QPointer>

// --- Sign-in -----------------------------------------------------------------------------------------------

QCoro::Task<> ChatRepository::signInWithGoogleIDToken(QString googleIDToken) {
    VerblyAPI *api = &m_api;
    QCoro::Task<> adoption =
        adoptSession([api, googleIDToken] { return api->signInWithGoogleIDToken(googleIDToken); });
    co_await std::move(adoption);
}

QCoro::Task<> ChatRepository::signInWithReviewCode(QString reviewCode) {
    VerblyAPI *api = &m_api;
    QCoro::Task<> adoption =
        adoptSession([api, reviewCode] { return api->signInWithReviewCode(reviewCode); });
    co_await std::move(adoption);
}

QCoro::Task<> ChatRepository::adoptSession(std::function<QCoro::Task<VerblySession>()> fetch) {
    QCoro::Task<> adoption = m_accountChain.outlivingCaller([this, fetch] { return adoptSessionNow(fetch); });
    co_await std::move(adoption);
}

QCoro::Task<> ChatRepository::adoptSessionNow(std::function<QCoro::Task<VerblySession>()> fetch) {
    QPointer<ChatRepository> self(this);
    QCoro::Task<VerblySession> request = fetch();
    const VerblySession session = co_await std::move(request);
    if (!self)
        co_return;

    QCoro::Task<AdoptionOutcome> step = serialized([this, session] { return adoptionStep(session); });
    const AdoptionOutcome outcome = co_await std::move(step);
    if (!self)
        co_return;
    // The session is stored only once its state is in: a failed download leaves the user signed out, with no
    // token kept anywhere.
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);

    m_session.signedIn(session);
    co_await sync(false);
}

QCoro::Task<ChatRepository::AdoptionOutcome> ChatRepository::adoptionStep(VerblySession session) {
    // The local state belongs to the account that signed in last: another account (by exact e-mail) starts
    // from the signed-out state and downloads its whole state.
    m_heldVersion.reset();
    if (m_fileUnread)
        m_signedInWhileUnread = true;
    const std::optional<QString> owner = m_session.owner();
    if (owner && *owner != session.account.email) {
        // The marks and the records of the former account's files go first, and the reset stays to
        // do until the signed-out state is on disk.
        m_session.beginReset();
        putSignedOutStateInPlace();
    }
    // From the next save on the state is this account's: the session file names it as the owner
    // before any of them lands, so that a program that ends at any moment from here on never finds a
    // file with this account's state that it could take for nobody's.
    const std::optional<QString> ownerBefore = m_session.owner();
    const SessionStore::Marks marksBefore = m_session.marks();
    const quint64 firstSave = m_lastSave + 1;
    m_session.signingIn(session.account.email, firstSave);
    AdoptionOutcome outcome;
    try {
        QCoro::Task<> downloading = download(session.token, session.account.email);
        co_await std::move(downloading);
    } catch (...) {
        outcome.failure = std::current_exception();
        // Nothing of the account was saved: the sign-in leaves the owner as it found it.
        if (m_lastSave < firstSave)
            m_session.signInAbandoned(ownerBefore, marksBefore, firstSave);
    }
    co_return outcome;
}

// --- Account check and refresh -----------------------------------------------------------------------------

QCoro::Task<> ChatRepository::refresh() {
    QPointer<ChatRepository> self(this);
    try {
        const bool sessionLeft = co_await refreshAccount();
        if (!self || !sessionLeft)
            co_return;
        co_await sync(true);
    } catch (...) {
        // Both steps handle their own failures; a refresh never fails.
    }
}

QCoro::Task<> ChatRepository::keyringAnswer() {
    if (!m_session.isAskingKeyring() || isStopped())
        co_return;
    QPointer<ChatRepository> self(this);
    StopperDetail::SignalOrStop wait(&m_session, &SessionStore::keyringAnswered, QPointer<Stopper>(&m_stopper));
    while (self && !isStopped() && m_session.isAskingKeyring())
        co_await wait.next();
}

QCoro::Task<std::optional<QString>> ChatRepository::usableToken() {
    QPointer<ChatRepository> self(this);
    co_await keyringAnswer();
    if (!self || isStopped())
        co_return std::nullopt;
    if (m_session.unconfirmedToken()) {
        co_await confirmEarlierToken();
        if (!self || isStopped())
            co_return std::nullopt;
    }
    co_return m_session.token();
}

QCoro::Task<> ChatRepository::confirmEarlierToken() {
    QPointer<ChatRepository> self(this);
    const std::optional<QString> token = m_session.unconfirmedToken();
    if (!token)
        co_return;
    const QString email = m_session.account()->email;
    const quint64 generation = m_session.generation();
    // An earlier version kept the token without the account it signs in: before it is used for any
    // other request, the service says whose it is.
    std::optional<VerblySession> answer;
    std::optional<ProviderError> failure;
    try {
        QCoro::Task<VerblySession> request = m_api.account(*token);
        answer = co_await std::move(request);
    } catch (const ProviderError &error) {
        failure = error;
    } catch (...) {
        // An answer that cannot be read confirms nothing; the next check asks again.
    }
    if (!self || isStopped() || m_session.generation() != generation || m_session.unconfirmedToken() != token)
        co_return;
    if (answer && answer->account.email == email) {
        m_session.confirmToken(*answer);
    } else if (answer || (failure && failure->status == 401)) {
        qCWarning(lcRepository, "The kept session is not the signed-in account's; signed out");
        m_session.rejectUnconfirmedToken();
    } else if (failure) {
        // Not confirmed: what needs the token waits for the next check, or fails as without a network.
        qCWarning(lcRepository, "Checking the kept session failed: %s", qUtf8Printable(failure->description()));
        throw *failure;
    }
}

QCoro::Task<bool> ChatRepository::refreshAccount() {
    QPointer<ChatRepository> self(this);
    const bool keyringAsked = m_session.isAskingKeyring();
    co_await keyringAnswer();
    if (!self || isStopped())
        co_return false;
    if (m_session.held() && !keyringAsked) {
        // The keyring could not be read for the account this run started with: it is asked again,
        // without a prompt; once it can be read, the account is back.
        m_session.askKeyringAgain();
        co_await keyringAnswer();
        if (!self || isStopped())
            co_return false;
    }
    if (m_session.unconfirmedToken()) {
        // The service's answer to that check is the account's too.
        try {
            co_await confirmEarlierToken();
        } catch (const ProviderError &) {
            // Logged there; the next check asks again.
        }
        co_return self && m_session.token().has_value();
    }
    const std::optional<QString> token = m_session.token();
    if (!token)
        co_return false;
    const quint64 generation = m_session.generation();

    std::optional<ProviderError> failure;
    try {
        QCoro::Task<VerblySession> request = m_api.account(*token);
        const VerblySession answer = co_await std::move(request);
        if (!self)
            co_return false;
        // An answer about a session that has ended meanwhile changes nothing.
        if (m_session.generation() == generation)
            m_session.update(answer.account, answer.token);
        co_return m_session.token().has_value();
    } catch (const ProviderError &error) {
        failure = error;
    } catch (...) {
        // An answer that cannot be read says nothing about the session.
        co_return true;
    }
    // A check aborted by a stop is no failure of the service, and nothing follows it.
    if (!self || isStopped())
        co_return false;

    qCCritical(lcRepository, "Checking the account failed: %s", qUtf8Printable(failure->description()));
    if (failure->status == 401) {
        // Only the refused token ends the session; one that replaced it meanwhile stays.
        if (m_session.token() == token)
            m_session.expire();
        co_return m_session.token().has_value();
    }
    co_return true;
}

// --- Sign-out, deletion, forgetting ------------------------------------------------------------------------

QCoro::Task<> ChatRepository::signOut() {
    try {
        QCoro::Task<> signingOut = m_accountChain.outlivingCaller([this] { return signOutNow(); });
        co_await std::move(signingOut);
    } catch (...) {
        // Signing out always ends signed out and reports nothing.
    }
}

QCoro::Task<> ChatRepository::signOutNow() {
    QPointer<ChatRepository> self(this);
    // Without the token the changes not sent yet could not reach the service: a token that the
    // keyring has not given yet, or that the service has not confirmed yet, comes first. When it
    // cannot be had, nothing is forgotten: the user is told why (the sign-in screen says it of a
    // keyring that cannot be read) and can sign out once it can.
    if (m_session.account() && !m_session.token()) {
        std::optional<QString> token;
        try {
            token = co_await usableToken();
        } catch (const ProviderError &) {
            if (self && !isStopped())
                emit errorRaised(signOutFailedSentence());
            co_return;
        }
        if (!self || isStopped() || (!token && m_session.held()))
            co_return;
    }
    // Changes not sent yet reach the service first. A synchronisation already waiting is joined;
    // from here on none downloads, as what it would bring is dropped with the account right after.
    m_leaving = Leaving::signingOut;
    co_await sync(false);
    if (!self)
        co_return;
    QCoro::Task<> forgetting = serialized([this] { forgetAccount(); });
    co_await std::move(forgetting);
}

QCoro::Task<> ChatRepository::deleteAccount() {
    QCoro::Task<> deletion = m_accountChain.outlivingCaller([this] { return deleteAccountNow(); });
    co_await std::move(deletion);
}

QCoro::Task<> ChatRepository::deleteAccountNow() {
    QPointer<ChatRepository> self(this);
    // A signed-in account is deleted at the service or not at all: with a token the keyring has not
    // given yet, or that the service has not confirmed yet, the deletion waits for it, and fails (the
    // failure thrown, nothing forgotten) when it cannot be had.
    const bool signedIn = m_session.account().has_value();
    const std::optional<QString> token = co_await usableToken();
    if (!self)
        co_return;
    if (signedIn && !token)
        throw SessionUnavailable();
    if (token) {
        // A failure is thrown to the caller: the account stays signed in, the state untouched.
        QCoro::Task<> request = m_api.deleteAccount(*token);
        co_await std::move(request);
        if (!self)
            co_return;
        // Nothing is left to synchronise: a synchronisation waiting for its turn does nothing.
        m_leaving = Leaving::deleted;
    }
    QCoro::Task<> forgetting = serialized([this] { forgetAccount(); });
    co_await std::move(forgetting);
}

void ChatRepository::forgetAccount() {
    // The session forgets the account and keeps the reset to do until the signed-out state is on
    // disk: a program that ends before then puts it in place at its next start.
    m_session.signOut();
    m_heldVersion.reset();
    m_leaving = Leaving::no;
    putSignedOutStateInPlace();
}

void ChatRepository::putSignedOutStateInPlace() {
    m_accountChangedSinceLoad = true;
    // The saves from the next one on hold no account's state; it is saved also when it equals the
    // current state: the file may still hold the former account's.
    m_session.stateReset(m_lastSave + 1);
    if (!commit(signedOut(m_state)))
        m_lastSave = m_store.save(m_state);
}

// --- The way out with the state not on disk ----------------------------------------------------------------

bool ChatRepository::serviceHoldsState() const {
    return m_session.token() && m_heldVersion == m_stateVersion;
}

QCoro::Task<bool> ChatRepository::sendBeforeQuitting() {
    QPointer<ChatRepository> self(this);
    if (!m_session.token())
        co_return false;
    // The way out has seconds, a download on a slow line may take minutes: one under way is given up
    // and the upload goes first; a synchronisation that waits only uploads.
    m_quitting = true;
    if (m_syncDownload)
        m_syncDownload->stop();
    co_await sync(false);
    if (!self)
        co_return false;
    m_quitting = false;
    co_return serviceHoldsState();
}

void ChatRepository::endWithStateUnwritten() {
    if (!m_session.owner())
        return;
    if (m_session.flush()) {
        qCInfo(lcRepository, "The state file is older than the account's state; the next start downloads what "
                             "changed since the synchronisation that file holds and merges it into that file");
    } else {
        qCInfo(lcRepository, "The state file is older than the account's state, and the session could not be "
                             "saved either; the next start merges that file with what the account holds");
    }
}
