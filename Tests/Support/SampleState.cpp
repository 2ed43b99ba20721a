#include "SampleState.h"

#include <limits>

using namespace Qt::StringLiterals;

namespace SampleState {

StoredState full() {
    StoredState state;
    state.profile.displayName = u"Zoë"_s;
    state.profile.ageGroup = UserAgeGroup::under18;
    state.profile.nativeLanguage = u"German"_s;
    state.profile.interests = {u"chess"_s, u"🎸 music"_s};
    state.profile.progressiveDifficulty = false;
    state.profile.languages = {LanguageSettings(u"Japanese"_s, CefrLevel::b2, ReplyLength::chatty),
                               LanguageSettings(u"Spanish"_s, CefrLevel::a2, ReplyLength::long_, true)};
    state.profile.setupCompleted = true;
    state.profile.about = u"Line one\nline \"two\"\t\\"_s;

    BotProfile kenji{.id = u"bot-1"_s,
                     .displayName = u"Kenji"_s,
                     .targetLanguage = u"Japanese"_s,
                     .topic = u"food"_s,
                     .personality = u"calm"_s,
                     .styleNote = u"short"_s};
    kenji.personaGender = PersonaGender::man;
    kenji.personaAge = PersonaAge::youngAdult;
    kenji.conversationStyle = ConversationStyle::ultraCasual;
    kenji.isEnabled = false;
    kenji.accent = u"#FF8800"_s;
    kenji.notes = u"use kansai-ben"_s;
    kenji.memories = {u"likes ramen"_s, u"has a cat"_s};
    BotProfile any{.id = u"bot-2"_s, .displayName = u"Mia"_s, .targetLanguage = anyLanguage};
    any.speaking = u"Italian"_s;
    any.speakingLevel = CefrLevel::c1;
    state.bots = {kenji, any};

    state.messages = {
        ChatMessage{.id = u"m1"_s,
                    .botId = u"bot-1"_s,
                    .role = MessageRole::assistant,
                    .text = u"こんにちは 😀"_s,
                    .words = {WordGloss{u"こんにちは"_s, u"hello"_s}},
                    .createdAt = (qint64(1) << 62) + 1,
                    .source = MessageSource::provider,
                    .language = u"Japanese"_s},
        ChatMessage{.id = u"m2"_s,
                    .botId = u"bot-2"_s,
                    .role = MessageRole::user,
                    .text = u"ciao"_s,
                    .words = {},
                    .createdAt = -5,
                    .source = MessageSource::demo,
                    .language = QString()},
    };
    state.lastReadAt = {{u"bot-1"_s, std::numeric_limits<qint64>::max()}, {u"bot-2"_s, 9007199254740993}};
    state.nextNudgeAt = {{u"bot-1"_s, 1700000000123}};
    state.botsCanStartConversations = true;
    state.notificationsEnabled = false;
    state.wordTranslations = false;
    state.theme = ThemeChoice::dark;
    state.translationCache = {{u"ja|en|猫"_s, Meaning{u"cat"_s, {u"kitty"_s}}},
                              {u"x"_s, Meaning{u"y"_s, {}}}};
    state.textSettings =
        TextSettings{.textSize = 18.5, .lineSpacing = 1.2, .readingSize = 9.0, .readingGap = 0.1};
    state.speechLanguage = u"en-US"_s;
    return state;
}

StoredState generated(int messages, int contacts, int cacheEntries) {
    StoredState state;
    state.profile.displayName = u"Sam"_s;
    state.profile.nativeLanguage = u"English"_s;
    state.profile.setupCompleted = true;
    state.profile.languages = {LanguageSettings(u"Spanish"_s, CefrLevel::b1),
                               LanguageSettings(u"Japanese"_s, CefrLevel::a2)};
    const QString languages[] = {u"Spanish"_s, u"Japanese"_s, anyLanguage};
    for (int c = 0; c < contacts; ++c) {
        BotProfile bot{.id = u"00000000-0000-4000-8000-%1"_s.arg(c, 12, 10, QLatin1Char('0')),
                       .displayName = u"Contact %1"_s.arg(c),
                       .targetLanguage = languages[c % 3],
                       .topic = u"travel and food"_s,
                       .personality = u"warm, curious"_s,
                       .styleNote = u"short lines, some emoji"_s};
        for (int m = 0; m < 10; ++m)
            bot.memories << u"remembered fact number %1 about the user"_s.arg(m);
        state.bots.append(bot);
        state.lastReadAt.insert(bot.id, 1700000000000 + c);
        state.nextNudgeAt.insert(bot.id, 1700000500000 + c);
    }
    state.messages.reserve(messages);
    for (int i = 0; i < messages; ++i) {
        const bool fromContact = i % 2 == 1;
        ChatMessage message{
            .id = u"10000000-0000-4000-8000-%1"_s.arg(i, 12, 10, QLatin1Char('0')),
            .botId = state.bots.isEmpty() ? QString() : state.bots[i % contacts].id,
            .role = fromContact ? MessageRole::assistant : MessageRole::user,
            .text = fromContact
                        ? u"¡Hola! ¿Qué tal tu día? Yo fui al mercado y compré fruta fresca. 😀 %1"_s.arg(i)
                        : u"Muy bien, gracias. Hoy trabajé mucho y después caminé por el parque. %1"_s.arg(i),
            .words = {},
            .createdAt = 1700000000000 + qint64(i) * 1000,
            .source = fromContact ? MessageSource::provider : MessageSource::user,
            .language = QString(),
        };
        if (i % 3 == 0) {
            message.words = {WordGloss{u"Hola"_s, u"hello"_s}, WordGloss{u"día"_s, u"day"_s},
                             WordGloss{u"mercado"_s, u"market"_s}, WordGloss{u"fruta"_s, u"fruit"_s}};
        }
        state.messages.append(message);
    }
    for (int e = 0; e < cacheEntries; ++e) {
        state.translationCache.insert(u"es|en|palabra %1"_s.arg(e),
                                      Meaning{u"word %1"_s.arg(e), {u"term"_s, u"expression"_s}});
    }
    return state;
}

} // namespace SampleState
