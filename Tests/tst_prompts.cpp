// The prompt texts, compared whole, character for character.
#include "Prompts.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// No newline follows the last line, so a prompt ends with its schema line.
QString lines(const QStringList &list) {
    return list.join(QLatin1Char('\n'));
}

// The lines every system prompt shares, around the language rules and the varying items.
QStringList rulesBefore() {
    // It begins with an empty line that separates the settings block from the note about changing
    // settings, and ends with the first hard rule; the language rules follow.
    return {
        QString(),
        u"These settings can change at any moment. Always follow the current ones, even when earlier"_s,
        u"messages in this chat used another level, length or style."_s,
        QString(),
        u"Hard rules:"_s,
        u"- Reply as a real contact in an instant messenger, not as a tutor."_s,
    };
}

// lineRule and wording come from the reply length and level. gloss is the user's native language,
// or English when none is set, and names the language of the "remember" sentence. The final empty
// string puts a blank line before the schema line.
QStringList rulesAfter(const QString &lineRule, const QString &wording, const QString &gloss) {
    return {
        u"- Translate or paraphrase any foreign topic names before using them."_s,
        u"- Answer the user's real intent first. If they answered your question, continue that thread."_s,
        u"- The home topic is a home base, not a limit; follow the user when they change subject."_s,
        u"- If the home topic is \"anything\", bring up varied everyday subjects and follow the user's lead."_s,
        lineRule,
        u"- Call the user by their name now and then, not in every message."_s,
        u"- Follow the user's wishes for you unless they break these rules."_s,
        wording,
        u"- Remember earlier details and avoid repeating greetings, questions or phrasing."_s,
        u"- Bring up what you remember when it fits, like a friend who listened; never list it back."_s,
        u"- When the user shares something new and lasting about themselves (plans, people, pets, work, "
        u"likes), "
        "put it in \"remember\" as one short sentence in "_s +
            gloss + u"; otherwise leave it empty."_s,
        u"- Avoid lists, essays and explanations. Light emoji is fine when it fits."_s,
        u"- If the style is flirty but the user is under 18, sound like a normal friend instead."_s,
        u"- Avoid emotional pressure and spammy repetition."_s,
        QString(),
    };
}

// Any-language contacts get these four rules instead of the two fixed-language ones, which makes
// 44 lines instead of 42.
QStringList anyLanguageRules(const QString &gloss) {
    return {
        u"- You can write every language. Speak the one the user asks for, at the CEFR level they ask for."_s,
        u"- When they ask for another language or level, switch in that same reply and keep it until they "
        "ask again."_s,
        u"- Until they have chosen, ask in "_s + gloss + u" which language and level they would like."_s,
        u"- Write in that language's normal writing system and never mix languages."_s,
    };
}

// Compared with a fixed contact's schema, this one adds language and level fields, so the reply
// reports what it was written in and at which level.
const QString anySchema = u"{\"message\":\"your reply\",\"language\":\"English name of the language you "
                          u"wrote in\",\"level\":\"CEFR "
                          "level you wrote at\",\"remember\":\"new fact or empty\"}"_s;

// A fixed-language contact with every field filled, for an adult who filled in everything.
BotProfile camila() {
    // The Italian speaking value and the C2 level appear nowhere in the prompt: a fixed-language
    // contact takes Spanish, and its level and length come from the user's Spanish entry.
    BotProfile bot;
    bot.displayName = u"Cafe Camila"_s;
    bot.targetLanguage = u"Spanish"_s;
    bot.topic = u"football"_s;
    bot.personality = u"warm and friendly"_s;
    bot.styleNote = u"talks like a casual friend"_s;
    bot.personaGender = PersonaGender::woman;
    bot.personaAge = PersonaAge::youngAdult;
    bot.conversationStyle = ConversationStyle::veryFriendly;
    // Tabs, newlines and repeated blanks in notes and memories are collapsed to single spaces, and
    // the ends are trimmed.
    bot.notes = u"  Please  correct\nmy\tmistakes "_s;
    bot.speaking = u"Italian"_s;
    bot.speakingLevel = CefrLevel::c2;
    bot.memories = {u"Has a dog\tcalled  Tofu"_s, u" Works as a\nnurse "_s};
    return bot;
}

UserProfile ana() {
    UserProfile profile;
    // The blanks around the name are kept; the name line shows " Ana " unchanged.
    profile.displayName = u" Ana "_s;
    profile.ageGroup = UserAgeGroup::adult;
    profile.nativeLanguage = u"Portuguese"_s;
    profile.interests = {u"music"_s, u"  "_s, u" travel\n"_s};
    profile.progressiveDifficulty = true;
    profile.languages = {LanguageSettings(u"Italian"_s, CefrLevel::a1, ReplyLength::chatty),
                         LanguageSettings(u"SPANISH "_s, CefrLevel::b1, ReplyLength::long_)};
    profile.about = u"I live in\n  Lisbon."_s;
    return profile;
}

// An any-language contact that has not written yet, for a user who left everything blank.
BotProfile polly() {
    BotProfile bot;
    bot.displayName = u"Polly Glot"_s;
    // Trimmed and compared without case, this value still selects the any-language case.
    bot.targetLanguage = u"  any LANGUAGE\n"_s;
    bot.topic = u"anything"_s;
    bot.personality = u"curious"_s;
    bot.styleNote = QString();
    bot.notes = u" \n "_s;
    // A blank speaking value counts as not chosen, so the level falls back to A1 and the length to
    // short.
    bot.speaking = u" "_s;
    return bot;
}

UserProfile blankUser() {
    // Every field falls back: the name to "not set", the native language to English, interests to
    // "not set" and about to "nothing else". The unset age group prints as 18+.
    UserProfile profile;
    profile.displayName = u"   "_s;
    profile.nativeLanguage = u"\t"_s;
    profile.interests = {u" "_s, QString()};
    profile.progressiveDifficulty = false;
    // This Spanish entry matches nothing, because the contact has not chosen a language.
    profile.languages = {LanguageSettings(u"Spanish"_s, CefrLevel::c1, ReplyLength::chatty)};
    profile.about = u"\n"_s;
    return profile;
}

} // namespace

class PromptsTest : public QObject {
    Q_OBJECT
private slots:
    void fixedLanguageContactWithEveryField() {
        const QString expected = lines(
            QStringList{
                u"You are Cafe Camila, a chat contact inside Norvelo, a language practice messenger."_s,
                QString(),
                u"Live settings:"_s,
                u"- Personality: warm and friendly"_s,
                u"- Home topic: football"_s,
                u"- Style note: talks like a casual friend"_s,
                u"- Persona: Woman, Young adult"_s,
                u"- Conversation style: Very friendly (extra warm and enthusiastic, quick to cheer the user on)"_s,
                u"- Target language: Spanish"_s,
                u"- CEFR level: B1"_s,
                u"- Progressive difficulty: enabled, raise complexity very slowly"_s,
                u"- User name:  Ana "_s,
                u"- User native language: Portuguese"_s,
                u"- User age group: 18+"_s,
                u"- User interests: music, travel"_s,
                u"- About the user: I live in Lisbon."_s,
                u"- The user's wishes for you: Please correct my mistakes"_s,
                u"- What you remember from earlier chats: Has a dog called Tofu; Works as a nurse"_s,
            } +
            rulesBefore() +
            QStringList{
                u"- Reply only in Spanish, in its normal writing system. Never mix languages."_s,
                u"- The user may write in any language or romanized text; understand it and still answer in "
                "Spanish."_s,
            } +
            rulesAfter(
                u"- Never exceed 3 lines. Write 2 or 3 lines and sound richer, with a detail or two of your "
                "own."_s,
                u"- Use wording that fits CEFR B1."_s, u"Portuguese"_s) +
            QStringList{
                u"Output JSON only with this schema: {\"message\":\"reply in Spanish\",\"remember\":\"new "
                "fact or empty\"}"_s});
        // The count is 18 settings lines, 6 shared lines, 2 language rules, 15 later lines and the
        // schema line: 42.
        const QString prompt = Prompts::systemPrompt(camila(), ana());
        QCOMPARE(prompt, expected);
        QCOMPARE(prompt.split(QLatin1Char('\n')).size(), 42);

        // The user's text goes in unchanged, leading blanks and trailing newline kept, and is
        // followed by a blank line, which makes three newlines in a row.
        QCOMPARE(
            Prompts::replyPrompt(camila(), ana(), u"  Hola, ¿qué tal?\n"_s),
            u"The user just wrote:\n  Hola, ¿qué tal?\n\n\nReply as Cafe Camila in Spanish, at CEFR B1, long "
            "length (at most 3 lines), very friendly style. Return JSON only, with message and remember."_s);
        // The proactive prompt names the home topic and the user's interests, blanks already
        // dropped.
        QCOMPARE(
            Prompts::proactivePrompt(camila(), ana()),
            u"Send one message to start a chat now, like a friend texting first, at CEFR B1, long length (at "
            "most 3 lines), very friendly style.\n"
            "Prefer following up on something you remember from earlier chats (ask how it went); otherwise "
            "start\n"
            "from your home topic (football) or one of the user's interests (music, travel).\n"
            "Do not repeat a subject you already brought up recently. Return JSON only, with message and "
            "remember."_s);
    }

    void anyLanguageContactThatHasNotChosen() {
        const QString expected =
            lines(QStringList{
                      u"You are Polly Glot, a chat contact inside Norvelo, a language practice messenger."_s,
                      QString(),
                      u"Live settings:"_s,
                      u"- Personality: curious"_s,
                      u"- Home topic: anything"_s,
                      u"- Style note: "_s,
                      u"- Persona: Neutral, Adult"_s,
                      u"- Conversation style: Friend (relaxed and warm, like a good friend)"_s,
                      u"- Target language: whichever the user asks for; now not chosen yet"_s,
                      u"- CEFR level: whichever the user asks for; now not chosen yet, A1 until then"_s,
                      u"- Progressive difficulty: disabled, keep the level steady"_s,
                      u"- User name: not set"_s,
                      u"- User native language: English"_s,
                      u"- User age group: 18+"_s,
                      u"- User interests: not set"_s,
                      u"- About the user: nothing else"_s,
                      u"- The user's wishes for you: none"_s,
                      u"- What you remember from earlier chats: nothing yet"_s,
                  } +
                  rulesBefore() + anyLanguageRules(u"English"_s) +
                  rulesAfter(
                      u"- Never exceed 2 lines. Keep it very brief: 1 or 2 short lines, one quick thought or "
                      "question."_s,
                      u"- Use wording that fits that CEFR level."_s, u"English"_s) +
                  QStringList{u"Output JSON only with this schema: "_s + anySchema});
        // Four language rules instead of two give 44 lines.
        const QString prompt = Prompts::systemPrompt(polly(), blankUser());
        QCOMPARE(prompt, expected);
        QCOMPARE(prompt.split(QLatin1Char('\n')).size(), 44);

        // The reply prompt asks for language and level too, matching the any-language schema.
        QCOMPARE(
            Prompts::replyPrompt(polly(), blankUser(), u"hi"_s),
            u"The user just wrote:\nhi\n\nReply as Polly Glot in the language the user wants (now not chosen "
            "yet; switch if they just asked), at the CEFR level the user wants (now A1; switch if they just "
            "asked), short length (at most 2 lines), friend style. Return JSON only, with message, language, "
            "level and remember."_s);
        QCOMPARE(
            Prompts::proactivePrompt(polly(), blankUser()),
            u"Send one message to start a chat now, like a friend texting first, at the CEFR level the user "
            "wants (now A1; switch if they just asked), short length (at most 2 lines), friend style.\n"
            "Prefer following up on something you remember from earlier chats (ask how it went); otherwise "
            "start\n"
            "from your home topic (anything) or one of the user's interests (none listed).\n"
            "Do not repeat a subject you already brought up recently. Return JSON only, with message, "
            "language, level and remember."_s);
    }

    void flirtyContactForAnUnder18User() {
        BotProfile bot;
        bot.displayName = u"Rafa"_s;
        bot.targetLanguage = u"Any language"_s;
        bot.topic = u"films"_s;
        bot.personality = u"fast and curious"_s;
        bot.styleNote = u"shares tiny observations"_s;
        bot.personaGender = PersonaGender::man;
        bot.personaAge = PersonaAge::teen;
        bot.conversationStyle = ConversationStyle::flirty;
        bot.speaking = u"Japanese"_s;
        bot.speakingLevel = CefrLevel::b2;
        bot.memories = {u"Goes to school by bike"_s};
        UserProfile teen;
        teen.displayName = u"Kai"_s;
        teen.ageGroup = UserAgeGroup::under18;
        teen.nativeLanguage = u"German"_s;
        teen.interests = {u"anime"_s, u"games"_s};
        // The contact's own B2 level wins over this A2 entry, while the medium length still comes
        // from this "japanese" entry, matched without case.
        teen.languages = {LanguageSettings(u"japanese"_s, CefrLevel::a2, ReplyLength::medium)};
        teen.about = u"Student"_s;

        const QString expected = lines(
            QStringList{
                u"You are Rafa, a chat contact inside Norvelo, a language practice messenger."_s,
                QString(),
                u"Live settings:"_s,
                u"- Personality: fast and curious"_s,
                u"- Home topic: films"_s,
                u"- Style note: shares tiny observations"_s,
                u"- Persona: Man, Teen"_s,
                u"- Conversation style: Friend (relaxed and warm, like a good friend)"_s,
                u"- Target language: whichever the user asks for; now Japanese"_s,
                u"- CEFR level: whichever the user asks for; now B2"_s,
                u"- Progressive difficulty: enabled, raise complexity very slowly"_s,
                u"- User name: Kai"_s,
                u"- User native language: German"_s,
                u"- User age group: Under 18"_s,
                u"- User interests: anime, games"_s,
                u"- About the user: Student"_s,
                u"- The user's wishes for you: none"_s,
                u"- What you remember from earlier chats: Goes to school by bike"_s,
            } +
            rulesBefore() + anyLanguageRules(u"German"_s) +
            rulesAfter(u"- Never exceed 2 lines. Keep it concise but fuller: 1 or 2 lines with a little more "
                       "detail."_s,
                       u"- Use wording that fits that CEFR level."_s, u"German"_s) +
            QStringList{u"Output JSON only with this schema: "_s + anySchema});
        // For an under-18 user the flirty style is shown as Friend, in the settings line and in
        // the current phrase.
        QCOMPARE(Prompts::systemPrompt(bot, teen), expected);
        QCOMPARE(
            Prompts::current(bot, teen),
            u"at the CEFR level the user wants (now B2; switch if they just asked), medium length (at most 2 "
            "lines), friend style"_s);
        QCOMPARE(
            Prompts::replyPrompt(bot, teen, u"yo"_s),
            u"The user just wrote:\nyo\n\nReply as Rafa in the language the user wants (now Japanese; switch "
            "if they just asked), at the CEFR level the user wants (now B2; switch if they just asked), "
            "medium "
            "length (at most 2 lines), friend style. Return JSON only, with message, language, level and "
            "remember."_s);

        // The same contact for an adult keeps its flirty style.
        UserProfile adult = teen;
        adult.ageGroup = UserAgeGroup::adult;
        // Index 7 is the conversation style line: heading, blank, "Live settings:", then
        // personality, topic, style note and persona.
        const QStringList adultLines = Prompts::systemPrompt(bot, adult).split(QLatin1Char('\n'));
        QCOMPARE(adultLines.at(7), u"- Conversation style: Flirty (light, respectful flirting)"_s);
        QVERIFY(Prompts::current(bot, adult).endsWith(u", flirty style"_s));
        // The downgrade is applied only in the text; the profile still holds flirty.
        QCOMPARE(bot.conversationStyle, ConversationStyle::flirty);
    }

    void anyLanguageContactWithoutLevelUsesTheSettingsOfItsLanguage() {
        BotProfile bot = polly();
        bot.speaking = u"Italian"_s;
        UserProfile profile = ana();
        const QStringList prompt = Prompts::systemPrompt(bot, profile).split(QLatin1Char('\n'));
        // Index 8 is the target language and 9 the level. Index 32 is the length rule: 18 settings
        // lines, 6 shared lines, 4 language rules, then four more rules.
        QCOMPARE(prompt.at(8), u"- Target language: whichever the user asks for; now Italian"_s);
        QCOMPARE(prompt.at(9),
                 u"- CEFR level: whichever the user asks for; now not chosen yet, A1 until then"_s);
        QCOMPARE(prompt.at(32),
                 u"- Never exceed 5 lines. Write a fuller message of 3 to 5 lines, like a friend with "
                 "a lot to say, still without lists."_s);
        // The contact has no level of its own, so raising the user's Italian entry to B2 changes
        // the fallback level from A1 to B2.
        profile.languages[0].level = CefrLevel::b2;
        QCOMPARE(Prompts::systemPrompt(bot, profile).split(QLatin1Char('\n')).at(9),
                 u"- CEFR level: whichever the user asks for; now not chosen yet, B2 until then"_s);
        QCOMPARE(
            Prompts::current(bot, profile),
            u"at the CEFR level the user wants (now B2; switch if they just asked), chatty length (at most 5 "
            "lines), friend style"_s);
    }

    void schemaForBothKindsOfContact() {
        // The length pins the shared literal, so any edit to it shows up here as well as in the
        // prompts.
        QCOMPARE(anySchema.size(), 144);
        QCOMPARE(Prompts::schema(polly()), anySchema);
        BotProfile bot = camila();
        // The target language is inserted as stored, leading blanks and quote marks included.
        bot.targetLanguage = u" Brazilian \"Portuguese\""_s;
        QCOMPARE(
            Prompts::schema(bot),
            u"{\"message\":\"reply in  Brazilian \"Portuguese\"\",\"remember\":\"new fact or empty\"}"_s);
        QCOMPARE(Prompts::replyLanguage(bot), bot.targetLanguage);
        // A fixed-language contact has two language rules and an any-language one four.
        QCOMPARE(Prompts::languageRules(bot, ana()).size(), 2);
        QCOMPARE(Prompts::languageRules(polly(), ana()).size(), 4);
    }

    void currentPhraseOfTheExample() {
        BotProfile bot = camila();
        bot.targetLanguage = u"French"_s;
        UserProfile profile = ana();
        // With the target changed to French, only the user's French entry applies: A2 and short,
        // at most 2 lines.
        profile.languages = {LanguageSettings(u"French"_s, CefrLevel::a2, ReplyLength::short_)};
        QCOMPARE(Prompts::current(bot, profile),
                 u"at CEFR A2, short length (at most 2 lines), very friendly style"_s);
    }

    void joinedLists_data() {
        // joined trims each item, drops the ones left empty and joins the rest with ", " in their
        // order; when nothing remains it returns the fallback.
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QStringList() << u"fallback"_s;
        QTest::newRow("only blanks") << QStringList{u" "_s, u"\n\t"_s, QString()} << u"fallback"_s;
        QTest::newRow("blanks among others")
            << QStringList{u" music "_s, u""_s, u"\ttravel\n"_s, u" "_s} << u"music, travel"_s;
        QTest::newRow("inner blanks kept") << QStringList{u"video  games"_s} << u"video  games"_s;
        QTest::newRow("order and duplicates kept") << QStringList{u"b"_s, u"a"_s, u"b"_s} << u"b, a, b"_s;
    }
    void joinedLists() {
        QFETCH(QStringList, items);
        QFETCH(QString, expected);
        QCOMPARE(Prompts::joined(items, u"fallback"_s), expected);
    }
};

QTEST_GUILESS_MAIN(PromptsTest)
#include "tst_prompts.moc"
