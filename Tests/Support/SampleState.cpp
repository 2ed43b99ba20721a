/*
 * Builds StoredState values for tests and benchmarks. full() sets every field away from its
 * default and uses edge values: non-ASCII and escaped text, negative and 64-bit times, and a
 * gloss-free message. generated() and japaneseConversation() build large states from their
 * arguments alone, with ids, times and texts derived from loop indices. japaneseConversation()
 * breaks its sentences into words with WordBreaks and stores a made-up gloss for each word.
 */
#include "SampleState.h"

#include "WordBreaks.h"

#include <QHash>

#include <limits>

using namespace Qt::StringLiterals;

namespace SampleState {

StoredState full() {
    StoredState state;
    // A non-ASCII name, so that encoding and decoding are exercised.
    state.profile.displayName = u"Zoë"_s;
    state.profile.ageGroup = UserAgeGroup::under18;
    state.profile.nativeLanguage = u"German"_s;
    state.profile.interests = {u"chess"_s, u"🎸 music"_s};
    state.profile.progressiveDifficulty = false;
    state.profile.languages = {LanguageSettings(u"Japanese"_s, CefrLevel::b2, ReplyLength::chatty),
                               LanguageSettings(u"Spanish"_s, CefrLevel::a2, ReplyLength::long_, true)};
    state.profile.setupCompleted = true;
    // Holds a newline, double quotes, a tab and a trailing backslash, each of which needs escaping
    // when written.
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
    // A contact for any language that names the language and level it speaks.
    BotProfile any{.id = u"bot-2"_s, .displayName = u"Mia"_s, .targetLanguage = anyLanguage};
    any.speaking = u"Italian"_s;
    any.speakingLevel = CefrLevel::c1;
    state.bots = {kenji, any};

    // The first time, 2^62 + 1, lies beyond what a double holds exactly. The second is negative
    // and comes from a user message with no glosses and no language.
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
    // The largest qint64, and 9007199254740993 = 2^53 + 1, the first integer that a double cannot
    // hold.
    state.lastReadAt = {{u"bot-1"_s, std::numeric_limits<qint64>::max()}, {u"bot-2"_s, 9007199254740993}};
    state.nextNudgeAt = {{u"bot-1"_s, 1700000000123}};
    state.botsCanStartConversations = true;
    state.notificationsEnabled = false;
    state.wordTranslations = false;
    state.theme = ThemeChoice::dark;
    // One entry has a real key and alternatives; the other has a bare key and an empty list of
    // alternatives.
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
        // The index is zero-padded to 12 digits, so contact 7 gets id
        // 00000000-0000-4000-8000-000000000007.
        BotProfile bot{.id = u"00000000-0000-4000-8000-%1"_s.arg(c, 12, 10, QLatin1Char('0')),
                       .displayName = u"Contact %1"_s.arg(c),
                       .targetLanguage = languages[c % 3],
                       .topic = u"travel and food"_s,
                       .personality = u"warm, curious"_s,
                       .styleNote = u"short lines, some emoji"_s};
        for (int m = 0; m < 10; ++m)
            bot.memories << u"remembered fact number %1 about the user"_s.arg(m);
        state.bots.append(bot);
        // Read marks and nudge times are offset by the contact's index, so no two contacts share
        // one.
        state.lastReadAt.insert(bot.id, 1700000000000 + c);
        state.nextNudgeAt.insert(bot.id, 1700000500000 + c);
    }
    state.messages.reserve(messages);
    for (int i = 0; i < messages; ++i) {
        // Even indices are the user's and odd ones the contact's.
        const bool fromContact = i % 2 == 1;
        // When there are no contacts the isEmpty check comes first, so i % contacts is never
        // evaluated with zero. Otherwise messages go round the contacts: with 30 contacts, message
        // 31 belongs to contact 1.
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
        // Messages 0, 3, 6 and so on carry the same four glosses.
        if (i % 3 == 0) {
            message.words = {WordGloss{u"Hola"_s, u"hello"_s}, WordGloss{u"día"_s, u"day"_s},
                             WordGloss{u"mercado"_s, u"market"_s}, WordGloss{u"fruta"_s, u"fruit"_s}};
        }
        state.messages.append(message);
    }
    // Keys run "es|en|palabra 0", "es|en|palabra 1", and so on, each with the same two
    // alternatives.
    for (int e = 0; e < cacheEntries; ++e) {
        state.translationCache.insert(u"es|en|palabra %1"_s.arg(e),
                                      Meaning{u"word %1"_s.arg(e), {u"term"_s, u"expression"_s}});
    }
    return state;
}

StoredState japaneseConversation(int messages) {
    StoredState state;
    state.profile.displayName = u"Sam"_s;
    state.profile.nativeLanguage = u"English"_s;
    state.profile.setupCompleted = true;
    state.profile.languages = {LanguageSettings(u"Japanese"_s, CefrLevel::a2, ReplyLength::short_, true)};
    BotProfile bot{.id = u"00000000-0000-4000-8000-000000000001"_s,
                   .displayName = u"Yuki"_s,
                   .targetLanguage = u"Japanese"_s,
                   .topic = u"daily life"_s,
                   .personality = u"warm"_s,
                   .styleNote = u"short lines"_s};
    state.bots = {bot};
    const QStringList sentences = {
        u"今日は友達と公園に行きました。"_s,         u"天気がとても良かったので、散歩をしました。"_s,
        u"新しい本を読みましたか？"_s,               u"日本語の勉強は楽しいです。"_s,
        u"毎日少しずつ練習しています。"_s,           u"駅の近くに新しい喫茶店ができました。"_s,
        u"週末は家族と一緒に料理を作ります。"_s,     u"電車が遅れたので、会議に間に合いませんでした。"_s,
        u"来月、京都へ旅行に行く予定です。"_s,       u"この映画はとても面白かったです。"_s,
        u"昨日の夜、雨が強く降りました。"_s,         u"お寿司とラーメンと、どちらが好きですか？"_s,
    };
    // Only twelve sentences exist, so each is broken into words once and its glosses are reused by
    // every message that repeats it.
    QHash<QString, QList<WordGloss>> glossed; // the words of each sentence, broken once
    const auto glossesOf = [&glossed](const QString &sentence) {
        auto found = glossed.constFind(sentence);
        if (found == glossed.cend()) {
            QList<WordGloss> words;
            for (const QString &word : WordBreaks::words(sentence, u"Japanese"))
                words.append(WordGloss{word, u"gloss of "_s + word});
            found = glossed.insert(sentence, words);
        }
        return *found;
    };
    state.messages.reserve(messages);
    for (int i = 0; i < messages; ++i) {
        // Every third message, starting with message 0, is the user's; the other two are the
        // contact's, sent a minute apart.
        ChatMessage message{.id = u"10000000-0000-4000-8000-%1"_s.arg(i, 12, 10, QLatin1Char('0')),
                            .botId = bot.id,
                            .role = i % 3 ? MessageRole::assistant : MessageRole::user,
                            .text = {},
                            .words = {},
                            .createdAt = 1700000000000 + qint64(i) * 60000,
                            .source = i % 3 ? MessageSource::provider : MessageSource::user,
                            .language = QString()};
        for (int s = 0; s < 5; ++s) {
            // Picks five sentences per message. Message 0 takes sentences 0, 5, 10, 3 and 8;
            // message 1 takes 7, 0, 5, 10 and 3. The i / 12 term shifts the pattern after every
            // twelve messages.
            const QString &sentence = sentences.at((i * 7 + s * 5 + i / 12) % sentences.size());
            message.text += sentence;
            message.words += glossesOf(sentence);
        }
        // Appending the index keeps each text distinct even when the sentence choices repeat. The
        // number itself gets no gloss.
        message.text += QString::number(i);
        state.messages.append(message);
    }
    // Marking the last message's time as read leaves nothing unread. With zero messages no mark is
    // stored.
    if (!state.messages.isEmpty())
        state.lastReadAt.insert(bot.id, state.messages.constLast().createdAt);
    return state;
}

} // namespace SampleState
