/*
 * Builds the texts sent to the reply model from a BotProfile and a UserProfile. systemPrompt
 * stacks the contact's identity, its live settings and its hard rules, pulling in languageRules
 * and schema, and joins them with newlines. replyPrompt and proactivePrompt each end with one
 * instruction line built from current and closingSentence. Whether the contact is any-language
 * (isAnyLanguage) changes the wording of the language, the level, the schema and the closing
 * sentence in every one of these texts. systemPrompt and current both take the length from
 * currentSettings and the style from safeStyle, so the system prompt and the closing instruction
 * always name the same line limit and style.
 */
#include "Prompts.h"

#include "TextTools.h"

namespace {

// The settings of the language the contact writes now; they give the line limit, the length
// instruction and the length named in `current`.
LanguageSettings currentSettings(const BotProfile &bot, const UserProfile &profile) {
    return profile.settings(bot.currentLanguage());
}

// Gives the fallback when isBlank holds for the value and the value unchanged otherwise, so an
// unset name, language or memory list shows as a phrase such as "not set" rather than an empty
// slot.
QString orFallback(const QString &value, const QString &fallback) {
    return isBlank(value) ? fallback : value;
}

// Like orFallback, but a value that is not blank goes through collapsingWhitespace; only the
// free-text fields about and notes use this before they go on their one settings line.
QString collapsedOr(const QString &value, const QString &fallback) {
    return isBlank(value) ? fallback : collapsingWhitespace(value);
}

// Each remembered fact goes through collapsingWhitespace and the results are joined with "; ", so
// the facts "has a dog" and "works nights" give "has a dog; works nights"; systemPrompt passes the
// result through orFallback with "nothing yet".
QString memoryText(const BotProfile &bot) {
    QStringList facts;
    facts.reserve(bot.memories.size());
    for (const QString &fact : bot.memories)
        facts.append(collapsingWhitespace(fact));
    return facts.join(QStringLiteral("; "));
}

// The last sentence of both closing instructions; the any-language form also asks for language and
// level, matching the extra members that schema lists for that kind of contact.
QString closingSentence(const BotProfile &bot) {
    return bot.isAnyLanguage()
               ? QStringLiteral("Return JSON only, with message, language, level and remember.")
               : QStringLiteral("Return JSON only, with message and remember.");
}

} // namespace

namespace Prompts {

QString joined(const QStringList &items, const QString &fallback) {
    QStringList kept;
    for (const QString &item : items) {
        // Each item is trimmed and dropped if nothing is left, so {" music", "", " chess "} gives
        // "music, chess" and {"  "} gives the fallback.
        const QStringView trimmed = TextTools::trimmed(item);
        if (!trimmed.isEmpty())
            kept.append(trimmed.toString());
    }
    return kept.isEmpty() ? fallback : kept.join(QStringLiteral(", "));
}

// The fixed-language rules name targetLanguage twice and allow the user to write in any language;
// the any-language rules instead ask the user, in glossLanguage, to pick a language and level and
// keep them until asked to switch.
QStringList languageRules(const BotProfile &bot, const UserProfile &profile) {
    if (!bot.isAnyLanguage()) {
        return {
            u"- Reply only in " + bot.targetLanguage +
                u", in its normal writing system. Never mix languages.",
            u"- The user may write in any language or romanized text; understand it and still answer in " +
                bot.targetLanguage + u".",
        };
    }
    return {
        QStringLiteral(
            "- You can write every language. Speak the one the user asks for, at the CEFR level they "
            "ask for."),
        QStringLiteral("- When they ask for another language or level, switch in that same reply and keep it "
                       "until they ask again."),
        u"- Until they have chosen, ask in " + profile.glossLanguage() +
            u" which language and level they would like.",
        QStringLiteral("- Write in that language's normal writing system and never mix languages."),
    };
}

// The fixed-language form writes targetLanguage into the example message value; the any-language
// form adds language and level members for the model to report what it wrote in.
QString schema(const BotProfile &bot) {
    if (bot.isAnyLanguage()) {
        return QStringLiteral("{\"message\":\"your reply\",\"language\":\"English name of the language you "
                              "wrote in\",\"level\":\"CEFR level you wrote at\",\"remember\":\"new fact or "
                              "empty\"}");
    }
    return u"{\"message\":\"reply in " + bot.targetLanguage + u"\",\"remember\":\"new fact or empty\"}";
}

QString replyLanguage(const BotProfile &bot) {
    if (!bot.isAnyLanguage())
        return bot.targetLanguage;
    // Shows the language spoken so far, or "not chosen yet" when speaking is blank, and tells the
    // model to switch in this reply if the user just asked.
    return u"the language the user wants (now " + orFallback(bot.speaking, QStringLiteral("not chosen yet")) +
           u"; switch if they just asked)";
}

// The level phrase for an any-language contact names the profile's level as the current one and
// allows a switch; a fixed contact gets a plain CEFR level. The line count comes from maxLines of
// the same length that systemPrompt uses.
QString current(const BotProfile &bot, const UserProfile &profile) {
    const QString level = rawValue(profile.level(bot));
    const QString levelPhrase =
        bot.isAnyLanguage()
            ? QString(u"the CEFR level the user wants (now " + level + u"; switch if they just asked)")
            : QString(u"CEFR " + level);
    const ReplyLength length = currentSettings(bot, profile).replyLength;
    return u"at " + levelPhrase + u", " + title(length).toLower() + u" length (at most " +
           QString::number(maxLines(length)) + u" lines), " +
           title(bot.safeStyle(profile.ageGroup)).toLower() + u" style";
}

QString systemPrompt(const BotProfile &bot, const UserProfile &profile) {
    const bool any = bot.isAnyLanguage();
    const ConversationStyle style = bot.safeStyle(profile.ageGroup);
    const ReplyLength length = currentSettings(bot, profile).replyLength;
    const QString level = rawValue(profile.level(bot));

    const QString languageText = any ? QString(u"whichever the user asks for; now " +
                                               orFallback(bot.speaking, QStringLiteral("not chosen yet")))
                                     : bot.targetLanguage;
    QString levelText = level;
    // An any-language contact shows speakingLevel once one is set; until then the profile's level
    // is named as the one to use, e.g. "whichever the user asks for; now not chosen yet, B1 until
    // then" for level B1.
    if (any) {
        levelText =
            bot.speakingLevel
                ? QString(u"whichever the user asks for; now " + rawValue(*bot.speakingLevel))
                : QString(u"whichever the user asks for; now not chosen yet, " + level + u" until then");
    }
    const QString memories = memoryText(bot);

    // The order is fixed: identity, blank line, live settings, a note that current settings
    // override earlier messages, blank line, then hard rules; each QString() entry becomes an
    // empty line in the final join.
    QStringList lines{
        u"You are " + bot.displayName + u", a chat contact inside Norvelo, a language practice messenger.",
        QString(),
        QStringLiteral("Live settings:"),
        u"- Personality: " + bot.personality,
        u"- Home topic: " + bot.topic,
        u"- Style note: " + bot.styleNote,
        u"- Persona: " + title(bot.personaGender) + u", " + title(bot.personaAge),
        u"- Conversation style: " + title(style) + u" (" + guidance(style) + u")",
        u"- Target language: " + languageText,
        u"- CEFR level: " + levelText,
        u"- Progressive difficulty: " + (profile.progressiveDifficulty
                                             ? QStringLiteral("enabled, raise complexity very slowly")
                                             : QStringLiteral("disabled, keep the level steady")),
        u"- User name: " + orFallback(profile.displayName, QStringLiteral("not set")),
        u"- User native language: " + profile.glossLanguage(),
        u"- User age group: " + title(profile.ageGroup),
        u"- User interests: " + joined(profile.interests, QStringLiteral("not set")),
        u"- About the user: " + collapsedOr(profile.about, QStringLiteral("nothing else")),
        u"- The user's wishes for you: " + collapsedOr(bot.notes, QStringLiteral("none")),
        u"- What you remember from earlier chats: " + orFallback(memories, QStringLiteral("nothing yet")),
        QString(),
        QStringLiteral(
            "These settings can change at any moment. Always follow the current ones, even when earlier"),
        QStringLiteral("messages in this chat used another level, length or style."),
        QString(),
        QStringLiteral("Hard rules:"),
        QStringLiteral("- Reply as a real contact in an instant messenger, not as a tutor."),
    };
    // The language rules follow the first hard rule and come before the rules about topics, length
    // and memory.
    lines += languageRules(bot, profile);
    // The line-limit rule and promptInstruction both use the length read above, and the wording
    // rule names the fixed CEFR level only for a fixed-language contact.
    lines += QStringList{
        QStringLiteral("- Translate or paraphrase any foreign topic names before using them."),
        QStringLiteral(
            "- Answer the user's real intent first. If they answered your question, continue that thread."),
        QStringLiteral(
            "- The home topic is a home base, not a limit; follow the user when they change subject."),
        QStringLiteral(
            "- If the home topic is \"anything\", bring up varied everyday subjects and follow the "
            "user's lead."),
        u"- Never exceed " + QString::number(maxLines(length)) + u" lines. " + promptInstruction(length),
        QStringLiteral("- Call the user by their name now and then, not in every message."),
        QStringLiteral("- Follow the user's wishes for you unless they break these rules."),
        u"- Use wording that fits " + (any ? QStringLiteral("that CEFR level") : QString(u"CEFR " + level)) +
            u".",
        QStringLiteral("- Remember earlier details and avoid repeating greetings, questions or phrasing."),
        QStringLiteral(
            "- Bring up what you remember when it fits, like a friend who listened; never list it back."),
        u"- When the user shares something new and lasting about themselves (plans, people, pets, work, "
        u"likes), "
        u"put it in \"remember\" as one short sentence in " +
            profile.glossLanguage() + u"; otherwise leave it empty.",
        QStringLiteral("- Avoid lists, essays and explanations. Light emoji is fine when it fits."),
        QStringLiteral(
            "- If the style is flirty but the user is under 18, sound like a normal friend instead."),
        QStringLiteral("- Avoid emotional pressure and spammy repetition."),
        QString(),
        u"Output JSON only with this schema: " + schema(bot),
    };
    return lines.join(QLatin1Char('\n'));
}

// The user's message goes in as its own lines, unchanged, between the header and a blank line,
// followed by one instruction that names the contact, language, level, length, style and answer
// members.
QString replyPrompt(const BotProfile &bot, const UserProfile &profile, const QString &userMessage) {
    const QStringList lines{
        QStringLiteral("The user just wrote:"),
        userMessage,
        QString(),
        u"Reply as " + bot.displayName + u" in " + replyLanguage(bot) + u", " + current(bot, profile) +
            u". " + closingSentence(bot),
    };
    return lines.join(QLatin1Char('\n'));
}

// Asks for one opening message that prefers a remembered follow-up, then falls back to the home
// topic or the user's interests, with "none listed" when joined finds no interest left.
QString proactivePrompt(const BotProfile &bot, const UserProfile &profile) {
    const QStringList lines{
        u"Send one message to start a chat now, like a friend texting first, " + current(bot, profile) + u".",
        QStringLiteral("Prefer following up on something you remember from earlier chats (ask how it went); "
                       "otherwise start"),
        u"from your home topic (" + bot.topic + u") or one of the user's interests (" +
            joined(profile.interests, QStringLiteral("none listed")) + u").",
        u"Do not repeat a subject you already brought up recently. " + closingSentence(bot),
    };
    return lines.join(QLatin1Char('\n'));
}

} // namespace Prompts
