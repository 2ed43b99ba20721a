// The changes the screens make to the user's own data: onboarding, the profile, the practised
// languages, the contacts with their remembered facts, and the switches.
//
// Every operation changes a copy of the state and commits it, so a change that changes nothing
// publishes and saves nothing. Operations that touch the profile or the contacts end with the
// language rule, which derives the practised languages from the contacts.
#include "ChatRepository.h"

#include "LanguageRule.h"
#include "StarterBots.h"
#include "TextTools.h"

#include <QSet>

namespace {

QString trimmedText(const QString &text) {
    return TextTools::trimmed(text).toString();
}

} // namespace

void ChatRepository::completeOnboarding(const QString &name, const QString &nativeLanguage,
                                        const QStringList &languages, const QStringList &interests) {
    update([&](StoredState &s) {
        UserProfile profile;
        profile.displayName = trimmedText(name);
        profile.ageGroup = UserAgeGroup::adult;
        profile.nativeLanguage = trimmedText(nativeLanguage);
        profile.interests = interests;
        profile.progressiveDifficulty = true;
        for (const QString &language : languages)
            profile.languages.append(LanguageSettings(language));
        profile.setupCompleted = true;
        profile.about = QString();
        s.profile = profile;

        s.bots.clear();
        for (qsizetype i = 0; i < languages.size(); ++i)
            s.bots.append(StarterBots::forLanguage(languages.at(i), interests, std::size_t(i)));

        s.messages.clear();
        s.lastReadAt.clear();
        s.nextNudgeAt.clear();
        s = withSyncedLanguages(std::move(s));
    });
}

void ChatRepository::saveProfile(const std::function<void(UserProfile &)> &change) {
    update([&](StoredState &s) {
        change(s.profile);
        s = withSyncedLanguages(std::move(s));
    });
}

void ChatRepository::saveLanguage(const LanguageSettings &settings) {
    const QString key = languageKey(settings.language);
    update([&](StoredState &s) {
        for (LanguageSettings &entry : s.profile.languages) {
            if (languageKey(entry.language) == key)
                entry = settings;
        }
        s = withSyncedLanguages(std::move(s));
    });
}

void ChatRepository::saveBot(const BotProfile &bot) {
    update([&](StoredState &s) {
        const auto stored =
            std::find_if(s.bots.begin(), s.bots.end(), [&](const BotProfile &b) { return b.id == bot.id; });
        if (stored == s.bots.end()) {
            s.bots.append(bot);
        } else {
            // What the contact speaks and remembers is kept by the reply road and forget(); an
            // editor holding an older copy must not bring back a forgotten fact.
            BotProfile edited = bot;
            edited.speaking = stored->speaking;
            edited.speakingLevel = stored->speakingLevel;
            edited.memories = stored->memories;
            *stored = std::move(edited);
        }
        s = withSyncedLanguages(std::move(s));
    });
}

void ChatRepository::forget(const QString &botId, const std::optional<QString> &memory) {
    update([&](StoredState &s) {
        const auto stored =
            std::find_if(s.bots.begin(), s.bots.end(), [&](const BotProfile &b) { return b.id == botId; });
        if (stored == s.bots.end())
            return;
        if (memory)
            stored->memories.removeAll(*memory);
        else
            stored->memories.clear();
    });
}

void ChatRepository::deleteBot(const QString &botId) {
    removeBots(QSet<QString>{botId});
}

void ChatRepository::removeBots(const QSet<QString> &ids) {
    update([&](StoredState &s) {
        s.bots.removeIf([&](const BotProfile &b) { return ids.contains(b.id); });
        s.messages.removeIf([&](const ChatMessage &m) { return ids.contains(m.botId); });
        s.lastReadAt.removeIf([&](const auto &entry) { return ids.contains(entry.key()); });
        s.nextNudgeAt.removeIf([&](const auto &entry) { return ids.contains(entry.key()); });
        s = withSyncedLanguages(std::move(s));
    });
}

void ChatRepository::addLanguage(const QString &language) {
    const QString name = trimmedText(language);
    if (name.isEmpty())
        return;
    const QString key = languageKey(name);
    for (const LanguageSettings &entry : m_state.profile.languages) {
        if (languageKey(entry.language) == key)
            return;
    }
    update([&](StoredState &s) {
        s.bots.append(StarterBots::forLanguage(name, s.profile.interests, std::size_t(s.bots.size())));
        s = withSyncedLanguages(std::move(s));
    });
}

void ChatRepository::removeLanguage(const QString &language) {
    const QString key = languageKey(language);
    QSet<QString> ids;
    for (const BotProfile &bot : m_state.bots) {
        if (languageKey(bot.targetLanguage) == key)
            ids.insert(bot.id);
    }
    removeBots(ids);
}

void ChatRepository::setNotificationsEnabled(bool enabled) {
    update([&](StoredState &s) { s.notificationsEnabled = enabled; });
}

void ChatRepository::setTheme(ThemeChoice theme) {
    update([&](StoredState &s) { s.theme = theme; });
}

void ChatRepository::setTextSettings(const TextSettings &settings) {
    update([&](StoredState &s) { s.textSettings = settings; });
}

void ChatRepository::setSpeechLanguage(const QString &language) {
    update([&](StoredState &s) { s.speechLanguage = language; });
}

void ChatRepository::setWordTranslations(bool enabled) {
    update([&](StoredState &s) { s.wordTranslations = enabled; });
}

void ChatRepository::setBotsCanStartConversations(bool enabled) {
    // Either way every pending nudge time is forgotten, so the next run draws fresh ones.
    update([&](StoredState &s) {
        s.botsCanStartConversations = enabled;
        s.nextNudgeAt.clear();
    });
}
