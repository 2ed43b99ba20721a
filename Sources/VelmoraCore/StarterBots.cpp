/*
 * Builds starter and blank contact profiles from a fixed table of six personas, and serves the
 * constant suggestion lists. Each list is a function-local static built on its first call and
 * returned by reference, so callers share one copy. forProfile walks the languages and calls
 * forLanguage with each position. forLanguage uses that same index, wrapped around each size, for
 * the persona table, the interests (or three fallback topics) and the accent colours. parseList
 * and toggleListItem turn comma-separated text into trimmed items with no case-insensitive
 * repeats, and back again.
 */
#include "StarterBots.h"

#include "TextTools.h"

#include <QSet>

#include <array>

namespace {

// Holds pointers to UTF-16 literals rather than QStrings so the table below can be constexpr;
// forLanguage converts each text with QString::fromUtf16, which reads up to the terminating null.
struct Persona {
    const char16_t *displayName;
    const char16_t *personality;
    const char16_t *styleNote;
    PersonaGender gender;
    PersonaAge age;
    ConversationStyle style;
};

// Six entries picked by index modulo six, so the seventh starter contact (index 6) reuses the
// first persona.
constexpr std::array<Persona, 6> personas{{
    {u"Curious Collins", u"playful and childlike", u"asks very small curious questions",
     PersonaGender::neutral, PersonaAge::child, ConversationStyle::kid},
    {u"Cafe Camila", u"warm and friendly", u"talks like a casual friend", PersonaGender::woman,
     PersonaAge::youngAdult, ConversationStyle::friend_},
    {u"Coach Kenji", u"encouraging and direct", u"pushes consistency with short prompts", PersonaGender::man,
     PersonaAge::adult, ConversationStyle::teacher},
    {u"Nori Notes", u"gentle and observant", u"drops tiny comments about the day", PersonaGender::neutral,
     PersonaAge::youngAdult, ConversationStyle::chill},
    {u"Mila Mosaic", u"creative and chatty", u"likes hobbies and culture", PersonaGender::woman,
     PersonaAge::youngAdult, ConversationStyle::playful},
    {u"Rafa Radar", u"fast and curious", u"shares tiny observations", PersonaGender::man, PersonaAge::adult,
     ConversationStyle::friend_},
}};

// Used only when the caller gives no interests, so the topic lookup never wraps around an empty
// list.
const QStringList &fallbackTopics() {
    static const QStringList topics{QStringLiteral("daily life"), QStringLiteral("music"),
                                    QStringLiteral("travel")};
    return topics;
}

// Wraps the index around the list: with the three fallback topics, index 4 gives 4 % 3 = 1,
// "music". The list must not be empty, which both callers ensure.
const QString &at(const QStringList &list, std::size_t index) {
    return list.at(qsizetype(index % std::size_t(list.size())));
}

} // namespace

namespace StarterBots {

const QStringList &botAccents() {
    static const QStringList list{
        QStringLiteral("#5BB6FF"), QStringLiteral("#FF9466"), QStringLiteral("#67D16E"),
        QStringLiteral("#B38BFF"), QStringLiteral("#FF7FA8"), QStringLiteral("#FFC94D"),
        QStringLiteral("#2DD4BF"), QStringLiteral("#818CF8"), QStringLiteral("#F87171"),
        QStringLiteral("#A3E635"), QStringLiteral("#E879F9"), QStringLiteral("#94A3B8"),
    };
    return list;
}

const QStringList &languageTips() {
    static const QStringList list{
        QStringLiteral("Spanish"), QStringLiteral("French"),     QStringLiteral("German"),
        QStringLiteral("Italian"), QStringLiteral("Portuguese"), QStringLiteral("Japanese"),
        QStringLiteral("Chinese"), QStringLiteral("Korean"),     QStringLiteral("Russian"),
        QStringLiteral("Arabic"),  QStringLiteral("English"),
    };
    return list;
}

const QStringList &personalityTips() {
    static const QStringList list{
        QStringLiteral("warm"),      QStringLiteral("funny"),       QStringLiteral("curious"),
        QStringLiteral("patient"),   QStringLiteral("direct"),      QStringLiteral("calm"),
        QStringLiteral("energetic"), QStringLiteral("kind"),        QStringLiteral("nerdy"),
        QStringLiteral("sarcastic"), QStringLiteral("adventurous"), QStringLiteral("shy"),
    };
    return list;
}

const QStringList &topicTips() {
    static const QStringList list{
        QStringLiteral("anything"), QStringLiteral("music"),      QStringLiteral("movies"),
        QStringLiteral("football"), QStringLiteral("travel"),     QStringLiteral("food"),
        QStringLiteral("games"),    QStringLiteral("technology"), QStringLiteral("books"),
        QStringLiteral("anime"),    QStringLiteral("fitness"),    QStringLiteral("art"),
        QStringLiteral("science"),  QStringLiteral("nature"),     QStringLiteral("fashion"),
        QStringLiteral("business"), QStringLiteral("daily life"),
    };
    return list;
}

const QStringList &translationLanguages() {
    static const QStringList list{
        QStringLiteral("English"),    QStringLiteral("Portuguese"), QStringLiteral("Spanish"),
        QStringLiteral("French"),     QStringLiteral("German"),     QStringLiteral("Italian"),
        QStringLiteral("Dutch"),      QStringLiteral("Russian"),    QStringLiteral("Ukrainian"),
        QStringLiteral("Polish"),     QStringLiteral("Turkish"),    QStringLiteral("Arabic"),
        QStringLiteral("Hebrew"),     QStringLiteral("Hindi"),      QStringLiteral("Chinese"),
        QStringLiteral("Japanese"),   QStringLiteral("Korean"),     QStringLiteral("Vietnamese"),
        QStringLiteral("Indonesian"), QStringLiteral("Thai"),       QStringLiteral("Greek"),
        QStringLiteral("Swedish"),
    };
    return list;
}

// Example with index 7 and no interests: persona 7 % 6 = 1 gives Cafe Camila, topic 7 % 3 = 1
// gives music, and accent 7 % 12 = 7 gives #818CF8. Each call takes a fresh id from newID, so two
// calls with the same arguments differ only in id.
BotProfile forLanguage(const QString &language, const QStringList &interests, std::size_t index) {
    const Persona &persona = personas[index % personas.size()];
    BotProfile bot;
    bot.id = newID();
    bot.displayName = QString::fromUtf16(persona.displayName);
    bot.targetLanguage = language;
    bot.topic = at(interests.isEmpty() ? fallbackTopics() : interests, index);
    bot.personality = QString::fromUtf16(persona.personality);
    bot.styleNote = QString::fromUtf16(persona.styleNote);
    bot.personaGender = persona.gender;
    bot.personaAge = persona.age;
    bot.conversationStyle = persona.style;
    bot.isEnabled = true;
    bot.accent = at(botAccents(), index);
    return bot;
}

// An empty language list yields an empty result; every contact shares the same interests, and only
// the index shifts the topic between them.
QList<BotProfile> forProfile(const QStringList &languages, const QStringList &interests) {
    QList<BotProfile> bots;
    bots.reserve(languages.size());
    for (qsizetype i = 0; i < languages.size(); ++i)
        bots.append(forLanguage(languages.at(i), interests, std::size_t(i)));
    return bots;
}

// Unlike forLanguage, every text field is fixed and the display name is left empty; only the
// language, the colour and the id vary.
BotProfile blank(const QString &language, std::size_t accentIndex) {
    BotProfile bot;
    bot.id = newID();
    bot.displayName = QString();
    bot.targetLanguage = language;
    bot.topic = QStringLiteral("daily life");
    bot.personality = QStringLiteral("friendly and concise");
    bot.styleNote = QStringLiteral("sounds like a real chat contact");
    bot.personaGender = PersonaGender::neutral;
    bot.personaAge = PersonaAge::adult;
    bot.conversationStyle = ConversationStyle::friend_;
    bot.isEnabled = true;
    bot.accent = at(botAccents(), accentIndex);
    return bot;
}

// Example: "Music, , music ,Art" splits into four pieces. The blank piece is skipped after
// trimming, and " music " lowers to a form already seen. That leaves ["Music", "Art"], with the
// first spelling kept.
QStringList parseList(const QString &text) {
    QStringList items;
    QSet<QString> seen; // lower-cased forms of the items kept
    for (const QStringView piece : QStringView(text).split(QLatin1Char(','))) {
        const QStringView trimmed = TextTools::trimmed(piece);
        if (trimmed.isEmpty())
            continue;
        const QString lower = TextTools::lowercased(trimmed);
        if (seen.contains(lower))
            continue;
        seen.insert(lower);
        items.append(trimmed.toString());
    }
    return items;
}

// Example: "Music, Art" with "art" removes one entry and returns "Music"; with "Books" nothing
// matches, so "Music, Art, Books" comes back. The appended item is kept as passed, without
// trimming.
QString toggleListItem(const QString &listText, const QString &item) {
    QStringList items = parseList(listText);
    const qsizetype removed = items.removeIf(
        [&item](const QString &existing) { return TextTools::equalsIgnoringCase(existing, item); });
    if (removed == 0)
        items.append(item);
    return items.join(QStringLiteral(", "));
}

} // namespace StarterBots
