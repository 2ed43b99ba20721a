#include "ChatRepository.h"

#include "ChatClient.h"
#include "FreeTranslator.h"
#include "Logging.h"
#include "SessionStore.h"
#include "StateStore.h"
#include "Sync.h"
#include "VerblyAPI.h"

#include <QFileInfo>
#include <QTimer>

#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The chat client sends at most ChatClient::historyLimit earlier messages of a conversation;
// the road hands it only that tail, so that a long history costs nothing per turn.
constexpr qsizetype historyTail = ChatClient::historyLimit;

// The newest message of one conversation, searched from the end of the message list.
const ChatMessage *newestMessage(const MessageList &messages, const QString &botId) {
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->botId == botId)
            return &*it;
    }
    return nullptr;
}

// The last `count` messages of one conversation in stored order.
QList<ChatMessage> conversationTail(const MessageList &messages, const QString &botId,
                                    qsizetype count) {
    QList<ChatMessage> tail;
    for (auto it = messages.crbegin(); it != messages.crend() && tail.size() < count; ++it) {
        if (it->botId == botId)
            tail.append(*it);
    }
    std::reverse(tail.begin(), tail.end());
    return tail;
}

QString failureSentence(const ProviderError &error) {
    if (!error.status)
        return u"Couldn't reach Verbly. Check your connection and try again."_s;
    switch (*error.status) {
    case 402:
        return u"You've used today's replies. More arrive tomorrow."_s;
    case 429:
        return u"Verbly is busy right now. Try again in a moment."_s;
    default:
        return u"Verbly didn't answer this time. No fake reply was added."_s;
    }
}

} // namespace

QString ChatRepository::saveProblemSentence(const SaveProblem &problem) {
    return u"Couldn't save your changes in the folder %1 (%2). Verbly keeps trying."_s.arg(problem.folder,
                                                                                           problem.reason);
}

QString ChatRepository::signOutFailedSentence() {
    return u"Verbly couldn't sign you out right now. Try again in a moment."_s;
}

std::optional<ChatRepository::SaveProblem> ChatRepository::saveProblem() const {
    const std::optional<StateStore::Problem> problem = m_store.problem();
    if (!problem) {
        // The state is on disk, but the session (the sign-in and the synchronisation marks) is not.
        if (const QString failure = m_session.writeFailure(); !failure.isEmpty())
            return SaveProblem{QFileInfo(m_session.url()).absolutePath(), failure};
        return std::nullopt;
    }
    return SaveProblem{problem->folder, problem->reason, problem->unsavedChanges, problem->lastWritten};
}

ChatRepository::ChatRepository(StateStore &store, SessionStore &session, VerblyAPI &api, Timings timings,
                               QObject *parent)
    : ChatRepository(store, session, api, nullptr, std::move(timings), parent) {}

ChatRepository::ChatRepository(StateStore &store, SessionStore &session, VerblyAPI &api,
                               std::shared_ptr<FreeTranslator> translator, Timings timings, QObject *parent)
    : QObject(parent), m_session(session), m_store(store), m_api(api),
      m_client(std::make_shared<ChatClient>(&api, timings)), m_timings(std::move(timings)),
      m_translator(std::move(translator)), m_uploadDebounce(this) {
    StateStore::LoadOutcome loaded = StateStore::LoadOutcome::usableFile;
    m_state = m_store.load(&loaded);
    // Called on the store's thread: told on this one. The sentence is raised once when saving
    // starts failing; the store keeps trying by itself.
    m_store.setFailureHandler([this](const QString &folder, const QString &reason) {
        QMetaObject::invokeMethod(
            this,
            [this, sentence = saveProblemSentence(SaveProblem{folder, reason})] {
                emit saveProblemChanged();
                emit errorRaised(sentence);
            },
            Qt::QueuedConnection);
    });
    m_store.setRecoveryHandler(
        [this] { QMetaObject::invokeMethod(this, [this] { emit saveProblemChanged(); }, Qt::QueuedConnection); });
    // Before a write lands, the session records it with the marks its save holds, and whatever the
    // session was told before, so that a program that dies right after the write starts from it as
    // its own. When the session file cannot be written, neither is the state file (on the store's
    // thread: the session's part of it is thread-safe).
    m_store.setLandingHandler([&session = m_session](const StateStore::FileMark &about, QString &where) {
        const int error = session.stateFileLanding(about.fingerprint, about.save, about.folder);
        if (error != 0)
            where = QFileInfo(session.url()).absolutePath();
        return error;
    });
    // After the write: the records of older files go once the new one's name is on the disk too.
    m_store.setWrittenHandler([&session = m_session](const StateStore::FileMark &written, bool durable) {
        session.stateFileLanded(written.fingerprint, written.save, durable);
    });
    // A linked state file that could not be reached at the start can be read now.
    m_store.setFoundHandler([this](std::optional<StoredState> found) {
        QMetaObject::invokeMethod(
            this,
            [this, found = std::move(found)]() mutable {
                if (found)
                    takeInFoundStateFile(std::move(*found));
                else
                    noStateFileFound();
            },
            Qt::QueuedConnection);
    });
    // The session file failing (or working again) is a save problem too; when it fails while the
    // state file writes, the user is told as for a refused state.
    connect(&m_session, &SessionStore::writeFailureChanged, this, [this] {
        emit saveProblemChanged();
        if (!m_store.problem() && !m_session.writeFailure().isEmpty()) {
            if (const std::optional<SaveProblem> problem = saveProblem())
                emit errorRaised(saveProblemSentence(*problem));
        }
    });

    switch (loaded) {
    case StateStore::LoadOutcome::usableFile:
        startFromStateFile(m_store.fileFingerprint()->fingerprint);
        break;
    case StateStore::LoadOutcome::unreachable:
        // Nothing is known of the file there until it is read: the records of the session stay as
        // they are, the run starts with no marks (its first download brings the account's whole
        // state to show meanwhile) and nothing is uploaded before then.
        m_fileUnread = true;
        m_downloadBeforeUpload = true;
        m_session.startUnread();
        break;
    case StateStore::LoadOutcome::noFile:
    case StateStore::LoadOutcome::setAside:
        startWithoutStateFile("No usable state file was found");
        break;
    }
    // Saving already fails: a state file that cannot be reached.
    if (const std::optional<SaveProblem> problem = saveProblem()) {
        QMetaObject::invokeMethod(
            this,
            [this, sentence = saveProblemSentence(*problem)] {
                emit saveProblemChanged();
                emit errorRaised(sentence);
            },
            Qt::QueuedConnection);
    }

    // Debounced upload: every published change restarts the quiet period; the loaded state
    // passes once as well, which is the upload attempt at start.
    m_uploadDebounce.setObjectName(u"uploadDebounce"_s);
    m_uploadDebounce.setSingleShot(true);
    m_uploadDebounce.setTimerType(Qt::PreciseTimer);
    m_uploadDebounce.setInterval(m_timings.uploadDebounce);
    connect(&m_uploadDebounce, &QTimer::timeout, this, [this] { debouncedUpload(); });
    m_uploadDebounce.start();

    connect(&m_session, &SessionStore::accountChanged, this, &ChatRepository::accountChanged);
}

ChatRepository::~ChatRepository() {
    m_store.setFailureHandler({});
    m_store.setRecoveryHandler({});
    m_store.setWrittenHandler({});
    m_store.setLandingHandler({});
    m_store.setFoundHandler({});
    // Work still under way ends now, while the repository is whole: turns keep the client, but
    // the api may go with the repository.
    stop();
}

void ChatRepository::stop() {
    if (m_stopper.isStopped())
        return;
    m_uploadDebounce.stop();
    // First every wait, so that nothing resumed below asks the network again, then the requests
    // under way, and last the account operations waiting for their turn (they now fail fast
    // where they need the service). Each piece of work goes on at once, finds the stop and ends.
    m_stopper.stop();
    m_client->stop();
    m_api.stop();
    if (m_translator)
        m_translator->stop();
    m_accountChain.stop();
}

void ChatRepository::startFromStateFile(const QString &fingerprint) {
    const std::optional<SessionStore::Marks> record = m_session.stateFileRecord(fingerprint);
    if (record && (!record->owner || record->owner == m_session.owner())) {
        // This computer's own file: it holds its record's marks (none for the signed-out state, which
        // holds no account's).
        const SessionStore::Marks marks = record->owner ? *record : SessionStore::Marks{};
        m_session.startRun(fingerprint, marks);
        m_downloadBeforeUpload = marks.syncedAt == 0;
    } else if (record || m_session.isResetPending()) {
        // Another account's state (a sign-out, an account deletion or another account's sign-in
        // ended before the signed-out state reached the disk), or one that may be.
        resetAtStart();
    } else if (m_session.knowsAnyMarks()) {
        // Not the file this computer wrote last (a backup brought back, a synced folder's older
        // copy, another computer's file), or one written before its record was kept. Without marks
        // there is nothing to distrust: an upload based on no stamp is refused as a conflict when the
        // account holds a state, and the merge comes first.
        m_fileFromElsewhere = true;
        startWithoutStateFile("The state file is not the one saved here last");
    } else {
        m_session.startRun(fingerprint, SessionStore::Marks::none(m_session.owner()));
        m_downloadBeforeUpload = true;
    }
}

void ChatRepository::startWithoutStateFile(const char *why) {
    // The state did not come from a file the session vouches for (it is missing, damaged and set
    // aside, or another file took its place), so no marks describe it: kept, they would let the
    // service answer "unchanged" and the next upload replace the account's state with this one.
    // Without them the first download fetches the whole state and the merge takes it in; until that
    // download has succeeded, nothing is uploaded without one. The contact ids stay: a contact the
    // service held that is gone from it since was deleted elsewhere, and must not come back from an
    // older file as one made here.
    m_downloadBeforeUpload = true;
    const bool known = m_session.knowsAnyMarks();
    if (known)
        qCInfo(lcRepository, "%s; the account's whole state will be downloaded", why);
    SessionStore::Marks marks = SessionStore::Marks::none(m_session.owner());
    if (const QSet<QString> ids = m_session.knownContactIds(); known && (!ids.isEmpty() || m_session.syncedContactIds()))
        marks.syncedContactIds = ids;
    m_session.startRun(std::nullopt, marks);
}

void ChatRepository::resetAtStart() {
    qCInfo(lcRepository, "The state file may hold the former account's state; the signed-out state takes its place");
    m_accountChangedSinceLoad = true;
    m_downloadBeforeUpload = true;
    m_session.startRun(std::nullopt, SessionStore::Marks{});
    m_session.stateReset(m_lastSave + 1);
    m_state = signedOut(m_state);
    m_lastSave = m_store.save(m_state);
}

void ChatRepository::confirmStateFile() {
    // The state merged with the account's is written once, so that the file is this computer's
    // own from now on: the marks of the download hold from that write on, never from an earlier
    // one, which may still hold the other file's state only.
    if (!std::exchange(m_fileFromElsewhere, false))
        return;
    // The record first: the marks hold from that write on before it is handed over.
    if (m_lastSave != std::numeric_limits<quint64>::max())
        m_session.setStateFileCoveringFrom(m_lastSave + 1);
    m_lastSave = m_store.save(m_state);
}

void ChatRepository::recordMarks(qint64 syncedAt, const std::optional<QString> &fingerprint,
                                 const std::optional<QSet<QString>> &contactIds,
                                 const std::optional<SharedFingerprints> &shared, const std::optional<QString> &owner,
                                 quint64 fromSave) {
    // The marks describe the state of that save, and every later save, which grew from it: a state
    // file written from one of those holds them. An older file keeps the marks it holds; while the
    // file is unread, so does the file the session vouches for (its record is of the loaded file, save
    // 0, and the run's saves count from 1).
    if (m_fileUnread) {
        m_syncedWhileUnread = true;
        fromSave = std::max<quint64>(fromSave, 1);
    }
    m_session.synced(SessionStore::Marks{owner, syncedAt, fingerprint, contactIds, shared},
                     m_fileFromElsewhere ? std::nullopt : std::optional<quint64>(fromSave));
}

void ChatRepository::noStateFileFound() {
    if (!std::exchange(m_fileUnread, false))
        return;
    // The run's state took the place of no file: when the run synchronised meanwhile, its marks hold
    // for it; else it holds none.
    if (!m_syncedWhileUnread)
        startWithoutStateFile("No usable state file was found");
    m_uploadDebounce.start();
}

void ChatRepository::takeInFoundStateFile(StoredState found) {
    m_fileUnread = false;
    const QString fingerprint = m_store.fileFingerprint() ? m_store.fileFingerprint()->fingerprint : QString();
    const std::optional<SessionStore::Marks> record = m_session.stateFileRecord(fingerprint);
    const bool own = record && (!record->owner || record->owner == m_session.owner());
    // The run started from the default state: a setting of this computer that differs from it was
    // changed meanwhile, and is newer than the file's.
    const auto keepSettingsChangedMeanwhile = [this](StoredState &merged) {
        const StoredState untouched;
        if (m_state.botsCanStartConversations != untouched.botsCanStartConversations)
            merged.botsCanStartConversations = m_state.botsCanStartConversations;
        if (m_state.notificationsEnabled != untouched.notificationsEnabled)
            merged.notificationsEnabled = m_state.notificationsEnabled;
        if (m_state.theme != untouched.theme)
            merged.theme = m_state.theme;
        if (!(m_state.textSettings == untouched.textSettings))
            merged.textSettings = m_state.textSettings;
        merged.translationCache.insert(m_state.translationCache);
    };

    if (own && !m_accountChangedSinceLoad && !m_signedInWhileUnread) {
        // This computer's own file: its marks hold, and what the run did meanwhile goes into it (its
        // downloads come again, as what changed since those marks).
        qCInfo(lcRepository, "The state file can be reached again; what the program did meanwhile is merged into it");
        const SessionStore::Marks marks = record->owner ? *record : SessionStore::Marks{};
        StoredState merged = found;
        if (m_state.profile.setupCompleted || !m_state.bots.isEmpty() || !m_state.messages.isEmpty()) {
            // The file is the other side: what the run changed since the account's state it downloaded
            // meanwhile (the marks of this run) is this computer's edit, and is kept where the file holds
            // that contact or profile as the download did.
            const std::optional<SharedFingerprints> runShared =
                m_syncedWhileUnread ? m_session.marks().syncedShared : std::nullopt;
            merged = adopting(m_state, found, marks.syncedContactIds.value_or(QSet<QString>{}), runShared);
            merged.botsCanStartConversations = found.botsCanStartConversations;
            merged.notificationsEnabled = found.notificationsEnabled;
            merged.theme = found.theme;
            merged.textSettings = found.textSettings;
            merged.translationCache = found.translationCache;
        }
        keepSettingsChangedMeanwhile(merged);
        m_session.startRun(fingerprint, marks);
        m_downloadBeforeUpload = marks.syncedAt == 0;
        commit(std::move(merged));
        m_lastSave = m_store.saveMerged(m_state);
        m_uploadDebounce.start();
        return;
    }

    // What the file held may be what nothing else holds (a signed-out user's whole state, changes
    // that never reached the account): it is merged as a file from elsewhere would be, the state
    // of this run taking the account's part, before anything is written over it. After a sign-out
    // or another account's sign-in, or when it is another account's file, the account's part of it is
    // not taken.
    qCInfo(lcRepository, "The state file can be reached again; what it holds is merged with the current state");
    if (m_accountChangedSinceLoad || m_session.isResetPending() || (record && !own))
        found = signedOut(found);
    const bool marksMoved = m_syncedWhileUnread;
    const QSet<QString> ids = marksMoved ? m_session.syncedContactIds().value_or(QSet<QString>{})
                                         : m_session.knownContactIds();
    StoredState merged = adopting(found, m_state, ids);
    keepSettingsChangedMeanwhile(merged);
    if (!marksMoved) {
        SessionStore::Marks marks = SessionStore::Marks::none(m_session.owner());
        if (!ids.isEmpty())
            marks.syncedContactIds = ids;
        m_session.startRun(std::nullopt, marks);
        m_downloadBeforeUpload = true;
    }
    commit(std::move(merged));
    m_lastSave = m_store.saveMerged(m_state);
    if (marksMoved) {
        // The merged state grew from the run's, which holds the marks of this run's download.
        const SessionStore::Marks marks = m_session.marks();
        m_session.synced(marks, m_lastSave);
    }
}

std::optional<Account> ChatRepository::account() const {
    return m_session.account();
}

std::optional<QString> ChatRepository::returningEmail() const {
    if (m_session.account())
        return std::nullopt;
    return m_session.owner();
}

std::optional<ChatRepository::HeldSession> ChatRepository::heldSession() const {
    const std::optional<SessionStore::Held> held = m_session.held();
    if (!held)
        return std::nullopt;
    return HeldSession{held->email, held->locked};
}

bool ChatRepository::commit(StoredState next) {
    if (next == m_state)
        return false;
    m_state = std::move(next);
    publish();
    return true;
}

void ChatRepository::appendMessage(const ChatMessage &message, bool readNow,
                                   const std::function<void(StoredState &)> &alsoChange) {
    // Appending always changes the state, so there is nothing to compare: the current value
    // is grown in place, which spares copying a long message list that nothing else shares.
    if (alsoChange)
        alsoChange(m_state);
    m_state.messages.append(message);
    if (readNow)
        m_state.lastReadAt.insert(message.botId, message.createdAt);
    publish();
}

void ChatRepository::publish() {
    ++m_stateVersion;
    m_lastSave = m_store.save(m_state);
    if (!isStopped())
        m_uploadDebounce.start();
    emit stateChanged(m_state);
}

void ChatRepository::markRead(const QString &botId) {
    const qint64 now = nowMillis();
    update([&](StoredState &s) { s.lastReadAt.insert(botId, now); });
}

void ChatRepository::openConversation(const QString &botId) {
    m_visibleBotId = botId;
    markRead(botId);
}

void ChatRepository::closeConversation(const QString &botId) {
    if (m_visibleBotId == botId)
        m_visibleBotId.reset();
}

bool ChatRepository::flush() {
    const bool written = m_store.flush();
    if (m_session.flush())
        return written;
    qCWarning(lcRepository, "Saving the session failed: %s: %s", qUtf8Printable(m_session.url()),
              qUtf8Printable(m_session.writeFailure()));
    return false;
}

void ChatRepository::setTyping(const QString &botId, bool typing) {
    const bool changed = typing ? !m_typing.contains(botId) : m_typing.contains(botId);
    if (!changed)
        return;
    if (typing)
        m_typing.insert(botId);
    else
        m_typing.remove(botId);
    emit typingChanged(m_typing);
}

QCoro::Task<> ChatRepository::debouncedUpload() {
    try {
        co_await sync(false);
    } catch (...) {
        // The upload logs its own failures; nothing may escape a task nobody awaits.
    }
}

// --- Message road ------------------------------------------------------------------------------

void ChatRepository::send(const QString &botId, const QString &text) {
    sendTask(botId, text);
}

QCoro::Task<> ChatRepository::sendTask(QString botId, QString text) {
    try {
        addUserMessage(botId, text);
        co_await answerLatest(botId);
    } catch (...) {
        // The road handles its own failures; nothing may escape a task nobody awaits.
    }
}

void ChatRepository::addUserMessage(const QString &botId, const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    if (!m_state.bot(botId))
        return;
    ChatMessage message;
    message.botId = botId;
    message.role = MessageRole::user;
    message.text = trimmed;
    message.createdAt = nowMillis();
    message.source = MessageSource::user;
    appendMessage(message, false);
    markRead(botId);
}

QCoro::Task<> ChatRepository::answerLatest(QString botId) {
    const ChatMessage *newest = newestMessage(m_state.messages, botId);
    if (!newest || newest->role != MessageRole::user)
        co_return;
    std::optional<QString> userText = newest->text;
    co_await respond(botId, userText);
}

QCoro::Task<> ChatRepository::respond(QString botId, std::optional<QString> userText) {
    QPointer<ChatRepository> self(this);
    if (m_typing.contains(botId) || isStopped())
        co_return;
    setTyping(botId, true);
    const qint64 start = nowMillis();

    co_await produceReply(botId, userText);
    if (!self)
        co_return;

    setTyping(botId, false);
    if (isStopped())
        co_return;
    // Follow-up: the user wrote while the turn ran and the turn appended nothing after it.
    const ChatMessage *newest = newestMessage(m_state.messages, botId);
    if (newest && newest->role == MessageRole::user && newest->createdAt > start) {
        std::optional<QString> next = newest->text;
        co_await respond(botId, next);
    }
}

QCoro::Task<> ChatRepository::produceReply(QString botId, std::optional<QString> userText) {
    QPointer<ChatRepository> self(this);
    const bool usersTurn = userText.has_value();
    qsizetype retries = 0;

    for (;;) {
        if (isStopped())
            co_return;
        if (!m_state.bot(botId))
            co_return;
        // A reply belongs to the session it was asked for: when another session starts while
        // the request is under way (sign-out, expiry, another sign-in), the answer is dropped.
        // A token the keyring has not given yet, or that the service has not confirmed yet, is
        // waited for; a confirmation the service cannot answer fails the turn as its request would.
        std::optional<QString> token;
        quint64 generation = m_session.generation();
        std::optional<ProviderError> failure;
        try {
            token = co_await usableToken();
        } catch (const ProviderError &error) {
            failure = error;
        }
        if (!self || isStopped())
            co_return;
        if (!failure && !token)
            co_return;
        const std::optional<BotProfile> bot = m_state.bot(botId);
        if (!bot)
            co_return;

        std::shared_ptr<ChatClient> client = m_client;
        try {
            if (failure)
                throw *failure;
            generation = m_session.generation();
            QList<ChatMessage> history = conversationTail(m_state.messages, botId, historyTail + 1);
            if (usersTurn && !history.isEmpty() && history.last().role == MessageRole::user)
                history.removeLast();
            if (history.size() > historyTail)
                history.remove(0, history.size() - historyTail);
            const UserProfile profile = m_state.profile;
            ChatClient::Result result = co_await client->reply(*token, *bot, profile, history, userText);
            if (!self || m_session.generation() != generation)
                co_return;

            storeReply(botId, *bot, result.reply, result.account);
            co_return;
        } catch (const ProviderError &error) {
            failure = error;
        } catch (...) {
            // Not a service failure (an answer that could not be read, a reply given up at a
            // stop): the turn ends quietly.
            co_return;
        }
        // A request aborted by a stop is no failure of the service.
        if (!self || isStopped())
            co_return;
        qCCritical(lcRepository, "Reply failed: %s", qUtf8Printable(failure->description()));
        if (m_session.generation() != generation)
            co_return;

        const std::optional<int> status = failure->status;
        if (status == 401) {
            // Only the token that was refused ends the session: a newer token stays.
            if (m_session.token() == token)
                m_session.expire();
            co_return;
        }
        if (status == 402) {
            co_await refreshAccount();
            if (!self || isStopped())
                co_return;
            if (usersTurn)
                emit errorRaised(failureSentence(*failure));
            co_return;
        }
        if (!usersTurn)
            co_return;
        if (failure->isRetryable() && retries < m_timings.turnRetryDelays.size()) {
            co_await sleepUnlessStopped(m_timings.turnRetryDelays.at(retries), &m_stopper);
            if (!self || isStopped())
                co_return;
            ++retries;
            continue;
        }
        emit errorRaised(failureSentence(*failure));
        co_return;
    }
}

void ChatRepository::storeReply(const QString &botId, const BotProfile &bot, const BotReply &reply,
                                const std::optional<Account> &account) {
    if (account)
        m_session.update(*account, std::nullopt);

    ChatMessage message;
    message.botId = botId;
    message.role = MessageRole::assistant;
    message.text = reply.text;
    message.createdAt = nowMillis();
    message.source = MessageSource::provider;
    if (bot.isAnyLanguage())
        message.language = reply.language.value_or(bot.speaking);

    // The contact learns from its reply: for a contact set to any language the language and
    // level it wrote in, and a fact to remember. It may have been deleted meanwhile.
    appendFromBot(bot, message, [&](StoredState &s) {
        for (BotProfile &contact : s.bots) {
            if (contact.id != botId)
                continue;
            if (reply.language)
                contact.speaking = *reply.language;
            if (reply.level)
                contact.speakingLevel = *reply.level;
            if (reply.remember)
                contact = contact.remembering(*reply.remember);
            break;
        }
    });
}

void ChatRepository::appendFromBot(const BotProfile &bot, const ChatMessage &message,
                                   const std::function<void(StoredState &)> &alsoChange) {
    const bool open = m_visibleBotId == bot.id;
    // One change: the contact update, the message and the read mark of an open conversation.
    appendMessage(message, open, alsoChange);
    prefetchWords(message.id);

    if (open || !m_state.notificationsEnabled || !m_onIncoming)
        return;
    // Read through a const reference (a non-const walk would copy a shared message list), and
    // test the fields stored in the element before the contact id, whose text lives elsewhere.
    const StoredState &state = m_state;
    const auto markEntry = state.lastReadAt.constFind(bot.id);
    const qint64 mark =
        markEntry == state.lastReadAt.cend() ? std::numeric_limits<qint64>::min() : *markEntry;
    QList<ChatMessage> unread;
    for (const ChatMessage &m : state.messages) {
        if (m.createdAt > mark && m.role == MessageRole::assistant && m.botId == bot.id)
            unread.append(m);
    }
    m_onIncoming(bot, unread);
}
