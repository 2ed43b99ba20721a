// The single owner of the user's state and of every operation on it.
//
// ChatRepository lives on the GUI thread. Every screen reads `state()` and follows the
// signals; every change goes through the change pattern: copy the state, change the copy,
// compare the whole value with the current one, and only when they differ publish it, hand
// it to the state file store and restart the quiet period of the debounced upload.
//
// The class is one object whose operations are spread over several source files:
//   ChatRepository.cpp          construction, publication, read marks, open conversation,
//                               the message road (send, turns, retries, failures)
//   ChatRepositoryAccount.cpp   the account operations (account check, sign-in, sign-out, ...)
//   ChatRepositorySync.cpp      download and upload of the synchronised state
//   ChatRepositoryGlosses.cpp   word glosses and selection translation
// Further groups (editing, scheduled nudges) add their own files and use the same private
// helpers: `state()`, `update()` / `commit()`, `respond()` and the fields below.
#pragma once

#include "Account.h"
#include "AccountChain.h"
#include "Models.h"
#include "Stopper.h"
#include "Sync.h"
#include "Timings.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class ChatClient;
class FreeTranslator;
struct BotReply;
class SessionStore;
class StateStore;
class VerblyAPI;

// An account operation found no token it could use for the signed-in account: the keyring could not
// be read, or the service refused the session kept there.
class SessionUnavailable : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "The session's token cannot be used."; }
};

class ChatRepository : public QObject {
    Q_OBJECT

public:
    // Told of contact messages that arrive while their conversation is not on screen: the
    // contact (as it was when its turn started) and its messages newer than the read mark.
    using IncomingHandler = std::function<void(const BotProfile &, const QList<ChatMessage> &)>;

    // The store, the session store and the service client are not owned and must outlive the
    // repository. The state is loaded from the store at once; the first upload attempt follows
    // after the quiet period of the debounce.
    ChatRepository(StateStore &store, SessionStore &session, VerblyAPI &api, Timings timings = {},
                   QObject *parent = nullptr);
    // The same with the web translator that word glosses and selection translations use; without
    // one, messages stay unglossed and translate() fails as an unavailable service does.
    ChatRepository(StateStore &store, SessionStore &session, VerblyAPI &api,
                   std::shared_ptr<FreeTranslator> translator, Timings timings = {},
                   QObject *parent = nullptr);
    ~ChatRepository() override;

    ChatRepository(const ChatRepository &) = delete;
    ChatRepository &operator=(const ChatRepository &) = delete;

    // Published state. A signal does not deliver the current value on connect: read it once
    // where the first value matters.
    [[nodiscard]] const StoredState &state() const { return m_state; }
    // Contacts whose reply is being produced.
    [[nodiscard]] const QSet<QString> &typing() const { return m_typing; }
    [[nodiscard]] SessionStore &session() const { return m_session; }
    // The signed-in account as last reported by the service.
    [[nodiscard]] std::optional<Account> account() const;
    // The owner of an expired session, offered to a returning user; absent while signed in.
    [[nodiscard]] std::optional<QString> returningEmail() const;
    // While this run could not read the keyring for the account it started with: that account's
    // e-mail (kept for when the keyring can be read) and whether the keyring is locked (else it
    // could not be reached).
    struct HeldSession {
        QString email;
        bool keyringLocked = false;
    };
    [[nodiscard]] std::optional<HeldSession> heldSession() const;

    [[nodiscard]] const IncomingHandler &onIncoming() const { return m_onIncoming; }
    void setOnIncoming(IncomingHandler handler) { m_onIncoming = std::move(handler); }

    // The conversation on screen: its arriving messages are read at once and raise no
    // notification. Closing only closes the conversation that is still the open one.
    void openConversation(const QString &botId);
    void closeConversation(const QString &botId);

    // Blocks until every save handed to the state file store, and every write of the session
    // store, has been written (or has failed; a state whose earlier write failed is tried again).
    // True when the whole state and the session are on disk; a session file that could not be
    // written is logged, and saveProblem() then names it.
    bool flush();
    // While the state file cannot be written: where, why and what is not on disk.
    struct SaveProblem {
        QString folder;
        QString reason;
        int unsavedChanges = 0;
        qint64 lastWritten = 0; // milliseconds since 1970; 0: nothing written in this run
    };
    [[nodiscard]] std::optional<SaveProblem> saveProblem() const;
    // The sentence that tells the user about it.
    [[nodiscard]] static QString saveProblemSentence(const SaveProblem &problem);
    // True while an account operation (a sync, an upload, a sign-out) runs or waits its turn.
    [[nodiscard]] bool isAccountBusy() const { return m_accountChain.isBusy(); }
    // True while an account is signed in and the service holds what is synchronised of the current
    // state: the last upload (or the last one that found nothing to send) was of this state.
    // Settings kept only on this computer never reach the service.
    [[nodiscard]] bool serviceHoldsState() const;
    // For a way out with the state not on disk: sends what the service lacks, after the account
    // operation under way (joining a synchronisation that waits); true when the service then holds
    // the state. The caller bounds the wait.
    QCoro::Task<bool> sendBeforeQuitting();
    // For the way out, when the state file does not hold the current state: the session is written
    // once more (each state file it vouches for keeps the marks that file holds, so the next start
    // downloads what changed since those and merges it into the file), and the log says so.
    void endWithStateUnwritten();

    // For the program's way out, before the last flush(); more calls do nothing. Ends the work
    // still under way before it returns, without waiting for the network: the requests of the
    // service client and of the translator are aborted and refused from then on, every wait (a
    // reply's turn or retry, an account operation's turn) ends, and the work runs to its end
    // on the spot. A reply given up this way is no failure: nothing is logged, shown or stored,
    // and the user's message stays in the conversation, unanswered, as it was saved when sent.
    // An operation that needs no network still completes (a sign-out forgets the account).
    // The destructor stops too.
    void stop();
    [[nodiscard]] bool isStopped() const { return m_stopper.isStopped(); }

    // Adds the user's message (trimmed; a blank text adds nothing) and lets the contact answer
    // the newest message of the conversation. Returns at once.
    void send(const QString &botId, const QString &text);

    // Fetches the word glosses of a contact message in the background, once per message.
    void prefetchWords(const QString &messageId);
    // The translation of a selected text or word into the user's gloss language, from the
    // translation cache when it holds the selection; throws the web translator's errors.
    QCoro::Task<Meaning> translate(QString language, QString selection);

    // --- Editing: each change that changes nothing publishes and saves nothing ----------------
    // A new profile marked set up, one starter contact per language, no conversations.
    void completeOnboarding(const QString &name, const QString &nativeLanguage, const QStringList &languages,
                            const QStringList &interests);
    // Only the settings of practised languages survive a change of profile.languages.
    void saveProfile(const std::function<void(UserProfile &)> &change);
    void saveLanguage(const LanguageSettings &settings);
    // Replaces the contact with the same id (keeping what it speaks and remembers) or appends it.
    void saveBot(const BotProfile &bot);
    // Removes one remembered fact (every exact copy of it), or all of them when none is given.
    void forget(const QString &botId, const std::optional<QString> &memory = std::nullopt);
    void deleteBot(const QString &botId);
    // Adds a starter contact for a language not yet practised.
    void addLanguage(const QString &language);
    // Removes every contact of the language with its conversation.
    void removeLanguage(const QString &language);
    void setNotificationsEnabled(bool enabled);
    void setTheme(ThemeChoice theme);
    void setTextSettings(const TextSettings &settings);
    void setSpeechLanguage(const QString &language);
    void setWordTranslations(bool enabled);
    // Also forgets every pending nudge time, whatever the value.
    void setBotsCanStartConversations(bool enabled);

    // Advances the schedule of contacts writing first and lets the due ones write, one after
    // another, within the day's allowance less a reserve. `now` in milliseconds since 1970.
    QCoro::Task<> runScheduledNudges(qint64 now);

    // --- Account ---------------------------------------------------------------------------
    // Signs in and adopts the service's session. When another account (by exact e-mail) than
    // the one that signed in last on this computer signs in, the local state starts again from
    // the signed-out state. The account's state is downloaded and merged before the session is
    // stored; the failure of the request or of that download is thrown, and then no session is
    // kept. The work runs to its end even when the caller goes away.
    QCoro::Task<> signInWithGoogleIDToken(QString googleIDToken);
    QCoro::Task<> signInWithReviewCode(QString reviewCode);
    // Checks the account with the service and, while a session is left, downloads and uploads
    // the synchronised state. Never fails.
    QCoro::Task<> refresh();
    // Uploads what was not sent yet, then forgets the account on this computer. Reports nothing to
    // its caller. A signed-in account whose token cannot be had yet (the keyring has not given it, or
    // the service could not confirm an earlier version's) is not signed out: nothing is forgotten, and
    // the user is told (signOutFailedSentence() on errorRaised; the sign-in screen tells of a keyring
    // that cannot be read).
    QCoro::Task<> signOut();
    [[nodiscard]] static QString signOutFailedSentence();
    // Deletes the account at the service, then forgets it here. A failure of the request is
    // thrown and changes nothing; so is a signed-in account whose token cannot be used
    // (SessionUnavailable).
    QCoro::Task<> deleteAccount();

signals:
    void stateChanged(const StoredState &state);
    void typingChanged(const QSet<QString> &typing);
    // The session store's account changed (sign-in, refreshed allowance, expiry, sign-out).
    void accountChanged();
    // A user-facing sentence about a failed reply, or about the state file that cannot be saved
    // (once per stretch of failed writes).
    void errorRaised(const QString &sentence);
    // Saving the state started failing, or works again: see saveProblem().
    void saveProblemChanged();

private:
    // Tests and benchmarks reach the private steps through this.
    friend struct ChatRepositoryTesting;

    // --- Change pattern -------------------------------------------------------------------
    // Publishes and saves `next` when it differs from the current state; true when it did.
    bool commit(StoredState next);
    // Applies `change` to a copy of the current state and commits the copy.
    template <typename Change> bool update(Change &&change) {
        StoredState next = m_state;
        change(next);
        return commit(std::move(next));
    }
    // Appends one message (and, when asked, marks its conversation read at its time), together
    // with any further change of the same step, as one publication.
    void appendMessage(const ChatMessage &message, bool readNow,
                       const std::function<void(StoredState &)> &alsoChange = {});
    // At construction, from the state file found (its fingerprint): the record the session keeps of
    // it says whose state it holds and which marks; another account's state is reset, a file no record
    // vouches for is merged with the account's whole state before anything is uploaded.
    void startFromStateFile(const QString &fingerprint);
    // When the state did not come from a file the session vouches for (missing, unusable, or another
    // file in its place; `why` says which, for the log): forgets the synchronisation marks (keeping
    // account, token, owner and the contact ids the service is known to have held) and holds uploads
    // back until a download has brought the account's state in.
    void startWithoutStateFile(const char *why);
    // The state file found at the start held another account's state, or may have: the signed-out
    // state takes its place before anything else.
    void resetAtStart();
    // After that download: writes the merged state over a file that was not this computer's.
    void confirmStateFile();
    // Records the synchronisation marks of the owner's state; the saves from `fromSave` on hold them.
    void recordMarks(qint64 syncedAt, const std::optional<QString> &fingerprint,
                     const std::optional<QSet<QString>> &contactIds, const std::optional<SharedFingerprints> &shared,
                     const std::optional<QString> &owner, quint64 fromSave);
    // The state file of a link that could not be reached at the start can be read now: what the run
    // did meanwhile is merged into it when it is this computer's own, else it is merged as a file
    // from elsewhere; then it is written in its place.
    void takeInFoundStateFile(StoredState found);
    // No usable file was there (none, or one set aside): the run's state took its place.
    void noStateFileFound();
    // After a sign-out, an account deletion or another account's sign-in: the signed-out state is
    // saved, and the session's reset is done once that save is on disk.
    void putSignedOutStateInPlace();
    // Saves the current state, restarts the quiet period of the upload and tells observers.
    void publish();
    void markRead(const QString &botId);
    void setTyping(const QString &botId, bool typing);

    // --- Message road ----------------------------------------------------------------------
    QCoro::Task<> sendTask(QString botId, QString text);
    void addUserMessage(const QString &botId, const QString &text);
    QCoro::Task<> answerLatest(QString botId);
    // One turn of a contact: answering userText, or writing first when it is absent.
    // Called by answerLatest, by itself for the follow-up, and by the scheduled nudges.
    QCoro::Task<> respond(QString botId, std::optional<QString> userText);
    QCoro::Task<> produceReply(QString botId, std::optional<QString> userText);
    // Applies a successful answer: the account, the contact update and the contact's message.
    void storeReply(const QString &botId, const BotProfile &bot, const BotReply &reply,
                    const std::optional<Account> &account);
    void appendFromBot(const BotProfile &bot, const ChatMessage &message,
                       const std::function<void(StoredState &)> &alsoChange = {});

    // --- Editing, nudges and glosses ----------------------------------------------------------
    // Removes the contacts with their conversations, read marks and nudge times.
    void removeBots(const QSet<QString> &ids);
    // Gives active contacts their next times and saves the schedule; returns the due contacts
    // that may write now, in contact order.
    QStringList advanceNudgeSchedule(qint64 now);
    QCoro::Task<> fetchGlosses(QString messageId, QStringList distinct, QStringList words, QString language,
                               QString glossLanguage);

    // --- Filled by the account and synchronisation groups ---------------------------------------
    // Called by the message road after HTTP 402 (and by refresh and the nudges): checks the
    // account with the service; false when no session is left.
    // A token an earlier version kept without its account is confirmed with the service (kept, in the
    // current form) or dropped (expired); true when a token is left to use.
    // Throws the ProviderError of a check the service could not answer (a refusal expires the session).
    QCoro::Task<> confirmEarlierToken();
    QCoro::Task<bool> refreshAccount();
    // Returns once the keyring has answered about the session's token (or at the stop).
    QCoro::Task<> keyringAnswer();
    // The token to send requests with, once the keyring has answered and an earlier version's keyring
    // item has been confirmed: none when no session is left to send with. Throws the ProviderError of a
    // confirmation the service could not answer.
    QCoro::Task<std::optional<QString>> usableToken();
    // Runs one synchronisation on the account chain (download = false: only the upload, as the
    // debounced upload does). At most one waits for its turn: a later call joins it (and makes it
    // download first when it asks so) and ends when it ends.
    QCoro::Task<> sync(bool download);
    struct WaitingSync {
        bool download = false;
        Completion ended;
    };
    QCoro::Task<> runWaitingSync(std::shared_ptr<WaitingSync> waiting);
    QCoro::Task<> debouncedUpload();

    // --- Account chain, sign-in and synchronisation (ChatRepositoryAccount.cpp, ...Sync.cpp) --
    // Runs op on the account chain: after every chained operation called before it has ended.
    template <typename Op> auto serialized(Op op) {
        return m_accountChain.run([self = QPointer<ChatRepository>(this), op = std::move(op)]() mutable {
            if (!self)
                throw std::runtime_error("the repository has gone");
            return op();
        });
    }
    QCoro::Task<> adoptSession(std::function<QCoro::Task<VerblySession>()> fetch);
    QCoro::Task<> adoptSessionNow(std::function<QCoro::Task<VerblySession>()> fetch);
    // The chained part of a sign-in; yields the download's failure, if any.
    struct AdoptionOutcome {
        std::exception_ptr failure;
    };
    QCoro::Task<AdoptionOutcome> adoptionStep(VerblySession session);
    QCoro::Task<> signOutNow();
    QCoro::Task<> deleteAccountNow();
    // Clears the session and puts the signed-out state in place.
    void forgetAccount();
    // Fetches the service's state since the last stamp, merges it and records the marks of the
    // account `owner` (the e-mail the token signs in); throws the failure. A download that `cancel`
    // stops while its request is under way fails as cancelled and changes nothing.
    QCoro::Task<> download(QString token, QString owner, QPointer<Stopper> cancel = {});
    // Uploads the account payload unless the service already holds it, optionally after a
    // download; handles a conflict with one download and one more attempt. Logs failures.
    QCoro::Task<> saveChanges(bool download);
    // Returns once the session store's write of that number has ended (or at a stop).
    QCoro::Task<> sessionWritten(quint64 write);

    StoredState m_state;
    QSet<QString> m_typing;
    IncomingHandler m_onIncoming;
    SessionStore &m_session;
    StateStore &m_store;
    VerblyAPI &m_api;
    // Shared with every turn in flight, so that a turn that outlives the repository still
    // finds its client.
    std::shared_ptr<ChatClient> m_client;
    Timings m_timings;
    std::optional<QString> m_visibleBotId;
    QSet<QString> m_glossing;
    std::shared_ptr<FreeTranslator> m_translator;
    // Operations on the synchronised account state run on this chain, one after another.
    AccountChain m_accountChain;
    // Set when the state did not come from a usable state file; cleared by the first download
    // that succeeds. While set, every upload downloads first.
    bool m_downloadBeforeUpload = false;
    // The number of the newest save handed to the state store.
    quint64 m_lastSave = 0;
    // Set while the state came from a file this computer did not write last, until the merged state
    // has been handed to the store: the marks of the download meanwhile hold from that save on.
    bool m_fileFromElsewhere = false;
    // Set while the state file is a link whose end could not be reached at the start, until the file
    // there has been read: whose it is and which marks it holds are unknown, so nothing is uploaded
    // meanwhile, and the run's downloads (of the whole state, shown meanwhile) never reach the
    // records of the files the session vouches for.
    bool m_fileUnread = false;
    // While the file was unread, the run downloaded the account's state (its marks describe the run's
    // state), or an account signed in.
    bool m_syncedWhileUnread = false;
    bool m_signedInWhileUnread = false;
    // Set once the account whose state the file held has been signed out or replaced in this run.
    bool m_accountChangedSinceLoad = false;
    // The synchronisation that waits for its turn on the chain, if any.
    std::shared_ptr<WaitingSync> m_waitingSync;
    // Stops the download a synchronisation runs before its upload, while that download's request is
    // under way and may be given up (the way out sends the upload first).
    QPointer<Stopper> m_syncDownload;
    // Set while the way out sends what the service lacks: synchronisations only upload.
    bool m_quitting = false;
    // Set from a sign-out's start, and once a deletion has succeeded, until the account is
    // forgotten: synchronisations only upload (what they would download is dropped right after),
    // and after a deletion do nothing.
    enum class Leaving { no, signingOut, deleted };
    Leaving m_leaving = Leaving::no;
    // Counts published states; the one the service holds (see serviceHoldsState()).
    quint64 m_stateVersion = 0;
    std::optional<quint64> m_heldVersion;
    QTimer m_uploadDebounce;
    // Ends the repository's own waits (turn retries, background encoding) at stop().
    Stopper m_stopper;
};
