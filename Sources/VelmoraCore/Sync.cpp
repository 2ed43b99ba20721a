#include "Sync.h"

#include "LanguageRule.h"
#include "ModelJson.h"

#include <QCryptographicHash>
#include <QHash>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

StoredState signedOut(const StoredState &state) {
    StoredState out;
    out.botsCanStartConversations = state.botsCanStartConversations;
    out.notificationsEnabled = state.notificationsEnabled;
    out.theme = state.theme;
    out.textSettings = state.textSettings;
    // Everything else is the record default: default profile, no contacts, no messages,
    // no read marks or nudge times, word translations on, no speech language, no cache.
    return out;
}

StoredState forAccount(const StoredState &state) {
    StoredState out;
    out.profile = state.profile;
    out.bots = state.bots;
    out.messages = state.messages;
    const auto hasWords = [](const ChatMessage &message) { return !message.words.isEmpty(); };
    if (std::any_of(state.messages.cbegin(), state.messages.cend(), hasWords)) {
        for (ChatMessage &message : out.messages) {
            if (hasWords(message))
                message.words = QList<WordGloss>(); // clear() would keep a buffer of the old size
        }
    }
    out.lastReadAt = state.lastReadAt;
    out.wordTranslations = state.wordTranslations;
    out.speechLanguage = state.speechLanguage;
    // The device fields keep their record defaults.
    return out;
}

QSet<QString> contactIds(const StoredState &state) {
    QSet<QString> ids;
    ids.reserve(state.bots.size());
    for (const BotProfile &bot : state.bots)
        ids.insert(bot.id);
    return ids;
}

namespace {

template <typename T> QString fingerprintOf(const T &value) {
    return QString::fromLatin1(QCryptographicHash::hash(toJsonBytes(value), QCryptographicHash::Sha256).toBase64());
}

QString contactFingerprint(const BotProfile &bot) {
    return fingerprintOf(bot);
}

// The practised languages follow the contacts: the profile's own fields are the rest.
QString profileFingerprint(UserProfile profile) {
    profile.languages = QList<LanguageSettings>();
    return fingerprintOf(profile);
}

// A language's settings without its spelling, which comes from the contacts.
QString languageFingerprint(LanguageSettings settings) {
    settings.language = QString();
    return fingerprintOf(settings);
}

// Whether a side's version differs from the shared one; one the shared state lacks is new.
bool changedSince(const QHash<QString, QString> &shared, const QString &key, const QString &fingerprint) {
    const auto found = shared.constFind(key);
    return found == shared.cend() || *found != fingerprint;
}

// A hash of a message id that stays the same from run to run and version to version: FNV-1a over
// the id's UTF-16 code units, taken eight bytes at a time.
quint64 idHash(const QString &id) {
    quint64 hash = 14695981039346656037ULL;
    const char *bytes = reinterpret_cast<const char *>(id.utf16());
    qsizetype left = id.size() * qsizetype(sizeof(char16_t));
    for (; left >= 8; bytes += 8, left -= 8) {
        quint64 chunk = 0;
        std::memcpy(&chunk, bytes, 8);
        hash = (hash ^ chunk) * 1099511628211ULL;
    }
    for (; left > 0; ++bytes, --left)
        hash = (hash ^ quint8(*bytes)) * 1099511628211ULL;
    return hash;
}

// Which messages each contact's conversation holds, by contact id, for the contacts with messages: how
// many, and a sum of a hash of each one's id, so that the order of the list plays no part. One pass
// over the whole history, cheap enough for every synchronisation.
QHash<QString, QString> conversationFingerprints(const MessageList &messages) {
    struct Tally {
        QString contact;
        quint64 count = 0;
        quint64 sum = 0;
    };
    // A contact has few conversations' worth of neighbours: the tallies are looked up by a scan that
    // starts at the one used last.
    std::vector<Tally> tallies;
    size_t last = 0;
    for (const ChatMessage &message : messages) {
        if (tallies.empty() || tallies[last].contact != message.botId) {
            const auto found = std::find_if(tallies.begin(), tallies.end(),
                                            [&](const Tally &tally) { return tally.contact == message.botId; });
            if (found == tallies.end()) {
                tallies.push_back(Tally{message.botId});
                last = tallies.size() - 1;
            } else {
                last = size_t(found - tallies.begin());
            }
        }
        Tally &tally = tallies[last];
        ++tally.count;
        tally.sum += idHash(message.id);
    }
    QHash<QString, QString> out;
    out.reserve(qsizetype(tallies.size()));
    for (const Tally &tally : tallies)
        out.insert(tally.contact, QString::number(tally.count) + QLatin1Char(':') + QString::number(tally.sum, 16));
    return out;
}

// Whether one of the states sent holds exactly this version of a contact or a language's settings
// (`part` picks which), or of a conversation.
bool sentHolds(const QList<SharedFingerprints> &sent, QHash<QString, QString> SharedFingerprints::*part,
               const QString &key, const QString &fingerprint) {
    return std::any_of(sent.cbegin(), sent.cend(), [&](const SharedFingerprints &state) {
        const auto found = (state.*part).constFind(key);
        return found != (state.*part).cend() && *found == fingerprint;
    });
}
bool sentHoldsConversation(const QList<SharedFingerprints> &sent, const QString &key, const QString &fingerprint) {
    return std::any_of(sent.cbegin(), sent.cend(), [&](const SharedFingerprints &state) {
        return state.conversations && state.conversations->value(key) == fingerprint;
    });
}

} // namespace

SharedFingerprints sharedFingerprints(const StoredState &state) {
    SharedFingerprints out;
    out.contacts.reserve(state.bots.size());
    for (const BotProfile &bot : state.bots) {
        if (!out.contacts.contains(bot.id))
            out.contacts.insert(bot.id, contactFingerprint(bot));
    }
    out.profile = profileFingerprint(state.profile);
    for (const LanguageSettings &settings : state.profile.languages) {
        const QString key = languageKey(settings.language);
        if (!out.languages.contains(key))
            out.languages.insert(key, languageFingerprint(settings));
    }
    out.conversations = conversationFingerprints(state.messages);
    return out;
}

namespace {

// A contact kept from this computer may practise a language the service's profile does not
// list yet; its settings (level, reply length, readings) come along from the local profile.
void keepLanguagesOfLocalContacts(StoredState &merged, const StoredState &local, qsizetype firstKept) {
    QSet<QString> listed;
    for (const LanguageSettings &settings : merged.profile.languages)
        listed.insert(languageKey(settings.language));
    for (qsizetype i = firstKept; i < merged.bots.size(); ++i) {
        const QString key = languageKey(merged.bots[i].targetLanguage);
        if (listed.contains(key))
            continue;
        for (const LanguageSettings &settings : local.profile.languages) {
            if (languageKey(settings.language) == key) {
                merged.profile.languages.append(settings);
                listed.insert(key);
                break;
            }
        }
    }
}

// The server's messages (with the local glosses) and the local-only messages of contacts that
// remain, ordered by time; on equal times the server's messages come first.
// The server's messages of contacts deleted here (`deletedHere`) are left out.
MessageList mergedMessages(const MessageList &mine, const MessageList &theirs, const QSet<QString> &keptContacts,
                           const QSet<QString> &deletedHere) {
    // Glosses are not synchronised: the first local copy of a message lends its glosses.
    // One pass backwards leaves the first occurrence of every id in the index (stored plus one,
    // so that 0 means "new") and marks the local messages that are not the first of their id.
    const qsizetype localCount = mine.size();
    QHash<QStringView, qsizetype> firstLocal;
    firstLocal.reserve(localCount);
    std::vector<char> laterCopy(size_t(localCount), 0);
    for (qsizetype i = localCount - 1; i >= 0; --i) {
        qsizetype &slot = firstLocal[mine[i].id];
        if (slot)
            laterCopy[size_t(slot - 1)] = 1;
        slot = i + 1;
    }

    struct Pick {
        qint64 createdAt;
        const ChatMessage *message;
        const QList<WordGloss> *words; // replaces the message's own when set
    };
    std::vector<Pick> picks;
    picks.reserve(size_t(theirs.size()));
    std::vector<char> onServer(size_t(localCount), 0); // by the index of an id's first local copy
    bool glossesLent = false;
    bool leftOut = false;
    for (const ChatMessage &message : theirs) {
        if (!deletedHere.isEmpty() && deletedHere.contains(message.botId)) {
            leftOut = true;
            continue;
        }
        const QList<WordGloss> *words = nullptr;
        if (const auto found = firstLocal.constFind(message.id); found != firstLocal.cend()) {
            const qsizetype first = *found - 1;
            onServer[size_t(first)] = 1;
            if (const ChatMessage &copy = mine[first]; !copy.words.isEmpty() && copy.words != message.words) {
                words = &copy.words;
                glossesLent = true;
            }
        }
        picks.push_back({message.createdAt, &message, words});
    }
    bool localOnly = false;
    for (qsizetype i = 0; i < localCount; ++i) {
        const ChatMessage &message = mine[i];
        const qsizetype first = laterCopy[size_t(i)] ? firstLocal.value(message.id) - 1 : i;
        if (!onServer[size_t(first)] && keptContacts.contains(message.botId)) {
            picks.push_back({message.createdAt, &message, nullptr});
            localOnly = true;
        }
    }

    const auto earlier = [](const Pick &a, const Pick &b) { return a.createdAt < b.createdAt; };
    const bool sorted = std::is_sorted(picks.cbegin(), picks.cend(), earlier);
    if (!glossesLent && !localOnly && !leftOut && sorted)
        return theirs; // shares the server's list
    if (!sorted)
        std::stable_sort(picks.begin(), picks.end(), earlier);

    MessageList messages;
    for (const Pick &pick : picks) {
        messages.append(*pick.message);
        if (pick.words)
            messages.last().words = *pick.words;
    }
    return messages;
}

} // namespace

namespace {

// Contacts made here that the server has never seen stay, after the server's ones; so do contacts
// the server no longer has that `keep` says were written to here since.
void appendMadeHere(StoredState &out, const StoredState &local, const StoredState &remote,
                    const QSet<QString> &syncedContactIds,
                    const std::function<bool(const QString &)> &keep = {}) {
    const QSet<QString> remoteIds = contactIds(remote);
    for (const BotProfile &bot : local.bots) {
        if (!remoteIds.contains(bot.id) && (!syncedContactIds.contains(bot.id) || (keep && keep(bot.id))))
            out.bots.append(bot);
    }
}

// The contacts and the profile where the shared state is known: each side's change since it is
// kept, the server's where both changed the same thing or the server deleted a contact. A version
// on the server that equals one this computer sent is this computer's own, not a change there. A
// conversation that grew on one side since keeps its contact on both.
void mergeEdits(StoredState &out, const StoredState &local, const StoredState &remote,
                const QSet<QString> &syncedContactIds, const SharedFingerprints &shared,
                const QList<SharedFingerprints> &sent, QSet<QString> &deletedHere) {
    QHash<QString, const BotProfile *> mine;
    mine.reserve(local.bots.size());
    for (const BotProfile &bot : local.bots) {
        if (!mine.contains(bot.id))
            mine.insert(bot.id, &bot);
    }
    const auto changedThere = [&](QHash<QString, QString> SharedFingerprints::*part, const QString &key,
                                  const QString &fingerprint) {
        return changedSince(shared.*part, key, fingerprint) && !sentHolds(sent, part, key, fingerprint);
    };
    // Conversations are compared only where the shared state knows them (marks of an earlier version
    // do not).
    QHash<QString, QString> theirConversations, ourConversations;
    if (shared.conversations) {
        theirConversations = conversationFingerprints(remote.messages);
        ourConversations = conversationFingerprints(local.messages);
    }
    // Messages the server holds of the contact that the shared state did not: written or replied there.
    const auto writtenThere = [&](const QString &id) {
        const auto found = theirConversations.constFind(id);
        return found != theirConversations.cend() && changedSince(*shared.conversations, id, *found) &&
               !sentHoldsConversation(sent, id, *found);
    };
    // Messages this computer holds of the contact that the shared state did not: written or replied here.
    const auto writtenHere = [&](const QString &id) {
        const auto found = ourConversations.constFind(id);
        return found != ourConversations.cend() && changedSince(*shared.conversations, id, *found);
    };

    out.bots.clear();
    out.bots.reserve(remote.bots.size() + local.bots.size());
    for (const BotProfile &theirs : remote.bots) {
        const bool changed = changedThere(&SharedFingerprints::contacts, theirs.id, contactFingerprint(theirs));
        if (const BotProfile *ours = mine.value(theirs.id)) {
            const bool changedHere = changedSince(shared.contacts, ours->id, contactFingerprint(*ours));
            out.bots.append(changedHere && !changed ? *ours : theirs);
        } else if (!changed && !writtenThere(theirs.id)) {
            // Shared, unchanged on the server since, and gone here: deleted on this computer.
            deletedHere.insert(theirs.id);
        } else {
            out.bots.append(theirs);
        }
    }
    // A contact the server deleted stays when this computer wrote to it since, with its conversation.
    appendMadeHere(out, local, remote, syncedContactIds, writtenHere);

    const QString ourProfile = profileFingerprint(local.profile);
    const QString theirProfile = profileFingerprint(remote.profile);
    const bool profileHere = ourProfile != shared.profile;
    const bool profileThere =
        theirProfile != shared.profile && std::none_of(sent.cbegin(), sent.cend(), [&](const SharedFingerprints &state) {
            return state.profile == theirProfile;
        });
    out.profile = profileHere && !profileThere ? local.profile : remote.profile;

    // Each language's settings the same way, then the list follows the merged contacts.
    QHash<QString, const LanguageSettings *> ourSettings;
    for (const LanguageSettings &settings : local.profile.languages) {
        const QString key = languageKey(settings.language);
        if (!ourSettings.contains(key))
            ourSettings.insert(key, &settings);
    }
    QList<LanguageSettings> settingsList;
    QSet<QString> listed;
    bool settingsOfTheirs = true;
    for (const LanguageSettings &theirs : remote.profile.languages) {
        const QString key = languageKey(theirs.language);
        if (listed.contains(key))
            continue;
        listed.insert(key);
        const LanguageSettings *ours = ourSettings.value(key);
        const bool takeOurs = ours && !changedThere(&SharedFingerprints::languages, key, languageFingerprint(theirs)) &&
                              changedSince(shared.languages, key, languageFingerprint(*ours));
        settingsList.append(takeOurs ? *ours : theirs);
        settingsOfTheirs = settingsOfTheirs && !takeOurs;
    }
    for (const LanguageSettings &ours : local.profile.languages) {
        const QString key = languageKey(ours.language);
        if (!listed.contains(key)) {
            listed.insert(key);
            settingsList.append(ours);
        }
    }
    if (settingsOfTheirs && out.bots == remote.bots) {
        // Nothing of this side's contacts or languages was kept: the server's list stands as it is.
        out.profile.languages = remote.profile.languages;
        return;
    }
    out.profile.languages = settingsList;
    out = withSyncedLanguages(std::move(out));
}

} // namespace

StoredState adopting(const StoredState &local, const StoredState &remote, const QSet<QString> &syncedContactIds,
                     const std::optional<SharedFingerprints> &shared, const QList<SharedFingerprints> &sent) {
    // A computer that has finished onboarding never takes the state of an account that has not.
    if (local.profile.setupCompleted && !remote.profile.setupCompleted)
        return local;

    StoredState out;
    out.profile = remote.profile;
    out.bots = remote.bots;
    out.wordTranslations = remote.wordTranslations;
    out.speechLanguage = remote.speechLanguage;
    out.botsCanStartConversations = local.botsCanStartConversations;
    out.notificationsEnabled = local.notificationsEnabled;
    out.theme = local.theme;
    out.translationCache = local.translationCache;
    out.textSettings = local.textSettings;

    QSet<QString> deletedHere;
    if (shared) {
        mergeEdits(out, local, remote, syncedContactIds, *shared, sent, deletedHere);
    } else {
        appendMadeHere(out, local, remote, syncedContactIds);
        if (out.bots.size() > remote.bots.size())
            keepLanguagesOfLocalContacts(out, local, remote.bots.size());
    }
    const QSet<QString> keptContacts = contactIds(out);

    out.messages = mergedMessages(local.messages, remote.messages, keptContacts, deletedHere);

    // Read marks: the later of the two, for contacts that remain.
    for (auto it = remote.lastReadAt.cbegin(); it != remote.lastReadAt.cend(); ++it) {
        if (keptContacts.contains(it.key()))
            out.lastReadAt.insert(it.key(), std::max(it.value(), local.lastReadAt.value(it.key(), 0)));
    }
    for (auto it = local.lastReadAt.cbegin(); it != local.lastReadAt.cend(); ++it) {
        if (keptContacts.contains(it.key()) && !remote.lastReadAt.contains(it.key()))
            out.lastReadAt.insert(it.key(), std::max<qint64>(it.value(), 0));
    }

    // The nudge schedule never comes from the service.
    for (auto it = local.nextNudgeAt.cbegin(); it != local.nextNudgeAt.cend(); ++it) {
        if (keptContacts.contains(it.key()))
            out.nextNudgeAt.insert(it.key(), it.value());
    }
    return out;
}
