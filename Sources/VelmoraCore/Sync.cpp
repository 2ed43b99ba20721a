#include "Sync.h"

#include <QHash>
#include <algorithm>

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
    for (ChatMessage &message : out.messages) {
        if (!message.words.isEmpty())
            message.words.clear();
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

} // namespace

StoredState adopting(const StoredState &local, const StoredState &remote,
                     const QSet<QString> &syncedContactIds) {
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

    // Contacts made here that the service has never seen stay, after the service's ones.
    const QSet<QString> remoteIds = contactIds(remote);
    for (const BotProfile &bot : local.bots) {
        if (!remoteIds.contains(bot.id) && !syncedContactIds.contains(bot.id))
            out.bots.append(bot);
    }
    if (out.bots.size() > remote.bots.size())
        keepLanguagesOfLocalContacts(out, local, remote.bots.size());
    const QSet<QString> keptContacts = contactIds(out);

    // Word glosses are not synchronised: take them from the first local copy of a message.
    QHash<QString, const QList<WordGloss> *> glosses;
    glosses.reserve(local.messages.size());
    for (const ChatMessage &message : local.messages) {
        if (!glosses.contains(message.id))
            glosses.insert(message.id, &message.words);
    }

    QSet<QString> remoteMessageIds;
    remoteMessageIds.reserve(remote.messages.size());
    out.messages.reserve(remote.messages.size() + local.messages.size());
    for (const ChatMessage &message : remote.messages) {
        remoteMessageIds.insert(message.id);
        out.messages.append(message);
        if (const auto found = glosses.constFind(message.id); found != glosses.cend() && !(*found)->isEmpty())
            out.messages.last().words = **found;
    }
    for (const ChatMessage &message : local.messages) {
        if (!remoteMessageIds.contains(message.id) && keptContacts.contains(message.botId))
            out.messages.append(message);
    }
    std::stable_sort(out.messages.begin(), out.messages.end(),
                     [](const ChatMessage &a, const ChatMessage &b) { return a.createdAt < b.createdAt; });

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
