// The persisted records of the program and the enums they hold, with their helpers.
//
// Every record is a plain value type built from Qt's implicitly shared containers, so a copy
// costs a few reference-count increments and equality of two copies of the same value takes
// the shared-data fast path. The JSON form of every record lives in ModelJson.h.
#pragma once

#include "MessageList.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QtGlobal>

#include <optional>

// ---------------------------------------------------------------------------------------------
// Enums. Each is stored and exchanged as its raw string (upper-case ASCII, words joined by "_").
// `rawValue(x)` gives the raw value; `<enum>FromRaw(s)` the case whose raw value equals s exactly
// (letter case counts, nothing is trimmed), else no value; `all<Enum>s()` lists the cases in
// declaration order (every enum but MessageRole and MessageSource). The raw value also serves as
// the `id` of a pick-list item.

enum class CefrLevel { a1, a2, b1, b2, c1, c2 };

// `short` and `long` are C++ keywords, hence the trailing underscores.
enum class ReplyLength { short_, medium, long_, chatty };

enum class UserAgeGroup { under18, adult };

enum class PersonaGender { neutral, woman, man };

enum class PersonaAge { child, teen, youngAdult, adult, mature };

enum class ConversationStyle {
    friend_,
    veryFriendly,
    casual,
    ultraCasual,
    chill,
    playful,
    funny,
    curious,
    supportive,
    concise,
    polite,
    formal,
    teacher,
    kid,
    flirty,
};

enum class ThemeChoice { system, light, dark };

enum class MessageRole { user, assistant };

enum class MessageSource { user, demo, provider };

QString rawValue(CefrLevel value);
QString rawValue(ReplyLength value);
QString rawValue(UserAgeGroup value);
QString rawValue(PersonaGender value);
QString rawValue(PersonaAge value);
QString rawValue(ConversationStyle value);
QString rawValue(ThemeChoice value);
QString rawValue(MessageRole value);
QString rawValue(MessageSource value);

std::optional<CefrLevel> cefrLevelFromRaw(QStringView raw);
std::optional<ReplyLength> replyLengthFromRaw(QStringView raw);
std::optional<UserAgeGroup> userAgeGroupFromRaw(QStringView raw);
std::optional<PersonaGender> personaGenderFromRaw(QStringView raw);
std::optional<PersonaAge> personaAgeFromRaw(QStringView raw);
std::optional<ConversationStyle> conversationStyleFromRaw(QStringView raw);
std::optional<ThemeChoice> themeChoiceFromRaw(QStringView raw);
std::optional<MessageRole> messageRoleFromRaw(QStringView raw);
std::optional<MessageSource> messageSourceFromRaw(QStringView raw);

// The same lookups in one generic form, for code that is written once for every enum:
// `enumFromRaw<CefrLevel>(u"B2")`.
template <typename E> std::optional<E> enumFromRaw(QStringView raw);
template <> inline std::optional<CefrLevel> enumFromRaw<CefrLevel>(QStringView raw) {
    return cefrLevelFromRaw(raw);
}
template <> inline std::optional<ReplyLength> enumFromRaw<ReplyLength>(QStringView raw) {
    return replyLengthFromRaw(raw);
}
template <> inline std::optional<UserAgeGroup> enumFromRaw<UserAgeGroup>(QStringView raw) {
    return userAgeGroupFromRaw(raw);
}
template <> inline std::optional<PersonaGender> enumFromRaw<PersonaGender>(QStringView raw) {
    return personaGenderFromRaw(raw);
}
template <> inline std::optional<PersonaAge> enumFromRaw<PersonaAge>(QStringView raw) {
    return personaAgeFromRaw(raw);
}
template <> inline std::optional<ConversationStyle> enumFromRaw<ConversationStyle>(QStringView raw) {
    return conversationStyleFromRaw(raw);
}
template <> inline std::optional<ThemeChoice> enumFromRaw<ThemeChoice>(QStringView raw) {
    return themeChoiceFromRaw(raw);
}
template <> inline std::optional<MessageRole> enumFromRaw<MessageRole>(QStringView raw) {
    return messageRoleFromRaw(raw);
}
template <> inline std::optional<MessageSource> enumFromRaw<MessageSource>(QStringView raw) {
    return messageSourceFromRaw(raw);
}

const QList<CefrLevel> &allCefrLevels();
const QList<ReplyLength> &allReplyLengths();
const QList<UserAgeGroup> &allUserAgeGroups();
const QList<PersonaGender> &allPersonaGenders();
const QList<PersonaAge> &allPersonaAges();
const QList<ConversationStyle> &allConversationStyles();
const QList<ThemeChoice> &allThemeChoices();

// The labels shown in the pickers.
QString title(ReplyLength value);
QString title(UserAgeGroup value);
QString title(PersonaGender value);
QString title(PersonaAge value);
QString title(ConversationStyle value);
QString title(ThemeChoice value);

// The lower-case phrase the system prompt puts after a style's title.
QString guidance(ConversationStyle value);

// The token limit of a reply request, the number of lines a reply may have, and the sentence
// the system prompt appends to its line rule.
int maxTokens(ReplyLength value);
int maxLines(ReplyLength value);
QString promptInstruction(ReplyLength value);

// ---------------------------------------------------------------------------------------------
// Text and language helpers.

// The name of a contact's language when it writes in whatever language the user asks for.
inline const QString anyLanguage = QStringLiteral("Any language");

// The romanizable languages, as language keys, in their fixed order.
const QStringList &romanizableLanguageKeys();

// The normalised key of a language name: trimmed, lower-cased (full Unicode mapping, independent
// of the locale), with the aliases of Chinese and Portuguese resolved.
QString languageKey(QStringView name);
bool supportsRomanization(QStringView language);
bool isAnyLanguageName(QStringView name);

// True when the text holds nothing but white space and line breaks (the empty text included).
bool isBlank(QStringView text);

// Every run of white space becomes one blank, with none at the ends.
QString collapsingWhitespace(QStringView text);

// A new random UUID in its canonical text form, lower case.
QString newID();

// The current time in whole milliseconds since 1970, the fraction dropped.
qint64 nowMillis();

// Facts a contact keeps about the user, and the length of one fact in user-perceived characters.
inline constexpr int maxMemories = 30;
inline constexpr int maxMemoryChars = 120;

// ---------------------------------------------------------------------------------------------
// Records.

struct BotProfile;

// The settings of one practised language.
struct LanguageSettings {
    QString language{};
    CefrLevel level = CefrLevel::a1;
    ReplyLength replyLength = ReplyLength::short_;
    bool showsRomanization = false;

    LanguageSettings() = default;
    // A missing showsRomanization becomes supportsRomanization(language).
    explicit LanguageSettings(QString language, CefrLevel level = CefrLevel::a1,
                              ReplyLength replyLength = ReplyLength::short_,
                              std::optional<bool> showsRomanization = std::nullopt);

    // languageKey(language): two entries differing only in letter case share it.
    QString id() const;

    bool operator==(const LanguageSettings &) const = default;
};

// The learner.
struct UserProfile {
    QString displayName{};
    UserAgeGroup ageGroup = UserAgeGroup::adult;
    QString nativeLanguage{};
    QStringList interests{};
    bool progressiveDifficulty = true;
    QList<LanguageSettings> languages{};
    bool setupCompleted = false;
    QString about{};

    // The language words and selections are translated into: "English" when nativeLanguage is
    // blank, else nativeLanguage exactly as stored.
    QString glossLanguage() const;
    // The first practised entry with the same language key, else a fresh unstored entry.
    LanguageSettings settings(QStringView language) const;
    // The level at which a contact writes.
    CefrLevel level(const BotProfile &bot) const;

    bool operator==(const UserProfile &) const = default;
};

// One word of a message with its translation.
struct WordGloss {
    QString text{};
    QString gloss{};

    bool operator==(const WordGloss &) const = default;
};
size_t qHash(const WordGloss &gloss, size_t seed = 0) noexcept;

// One message of a conversation between the user and one contact.
struct ChatMessage {
    QString id = newID();
    QString botId{};
    MessageRole role = MessageRole::user;
    QString text{};
    QList<WordGloss> words{};
    qint64 createdAt = nowMillis();
    MessageSource source = MessageSource::user;
    QString language{};

    bool operator==(const ChatMessage &) const = default;
};

// The messages of the stored state: shared chunks, so that a change copies little of a long list.
using MessageList = ChunkedList<ChatMessage>;

// One contact: an AI chat partner.
struct BotProfile {
    QString id = newID();
    QString displayName{};
    QString targetLanguage{};
    QString topic{};
    QString personality{};
    QString styleNote{};
    PersonaGender personaGender = PersonaGender::neutral;
    PersonaAge personaAge = PersonaAge::adult;
    ConversationStyle conversationStyle = ConversationStyle::friend_;
    bool isEnabled = true;
    QString accent = QStringLiteral("#5BB6FF");
    QString notes{};
    QString speaking{};
    std::optional<CefrLevel> speakingLevel{};
    QStringList memories{};

    bool isAnyLanguage() const;
    // The language the contact writes now: `speaking` for an any-language contact.
    QString currentLanguage() const;
    // The language a message of this contact is written in.
    QString language(const ChatMessage &message) const;
    // A copy with one more remembered fact (cleaned, cut, deduplicated, capped).
    BotProfile remembering(QStringView fact) const;
    // FRIEND in place of FLIRTY for a user under 18.
    ConversationStyle safeStyle(UserAgeGroup ageGroup) const;
    // Up to two upper-cased letters or digits for the avatar, "?" when there are none.
    QString initials() const;

    bool operator==(const BotProfile &) const = default;
};

// The result of translating a word or a selection.
struct Meaning {
    QString text{};
    QStringList alternatives{};

    bool operator==(const Meaning &) const = default;
};

// The appearance of the conversation text.
struct TextSettings {
    double textSize = 16.0;
    double lineSpacing = 1.45;
    double readingSize = 10.5;
    double readingGap = 1.0;

    bool operator==(const TextSettings &) const = default;
};

// The whole persisted state of the user.
struct StoredState {
    UserProfile profile{};
    QList<BotProfile> bots{};
    MessageList messages{};
    QMap<QString, qint64> lastReadAt{};
    QMap<QString, qint64> nextNudgeAt{};
    bool botsCanStartConversations = false;
    bool notificationsEnabled = true;
    bool wordTranslations = true;
    ThemeChoice theme = ThemeChoice::system;
    QMap<QString, Meaning> translationCache{};
    TextSettings textSettings{};
    QString speechLanguage{};

    // The first contact whose id equals the given one exactly.
    std::optional<BotProfile> bot(QStringView id) const;
    // The conversation of one contact, in stored order.
    QList<ChatMessage> messagesFor(QStringView botId) const;
    // The contact messages of one conversation newer than its read mark.
    int unreadCount(QStringView botId) const;
    // unreadCount of every conversation that has unread messages, in one walk of the messages.
    QMap<QString, int> unreadCounts() const;

    bool operator==(const StoredState &) const = default;
};
