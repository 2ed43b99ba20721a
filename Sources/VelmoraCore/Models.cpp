#include "Models.h"

#include "TextTools.h"

#include <QDateTime>
#include <QHash>
#include <QUuid>
#include <QVarLengthArray>

#include <array>
#include <chrono>
#include <limits>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Enum tables

namespace {

template <typename E> struct EnumRow {
    E value;
    QStringView raw;
};

template <typename E, std::size_t N> QString rawOf(const std::array<EnumRow<E>, N> &rows, E value) {
    for (const auto &row : rows) {
        if (row.value == value)
            return row.raw.toString();
    }
    return QString();
}

template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<EnumRow<E>, N> &rows, QStringView raw) {
    for (const auto &row : rows) {
        if (row.raw == raw)
            return row.value;
    }
    return std::nullopt;
}

template <typename E, std::size_t N> QList<E> casesOf(const std::array<EnumRow<E>, N> &rows) {
    QList<E> list;
    list.reserve(qsizetype(N));
    for (const auto &row : rows)
        list.append(row.value);
    return list;
}

constexpr std::array<EnumRow<CefrLevel>, 6> cefrRows{{
    {CefrLevel::a1, u"A1"},
    {CefrLevel::a2, u"A2"},
    {CefrLevel::b1, u"B1"},
    {CefrLevel::b2, u"B2"},
    {CefrLevel::c1, u"C1"},
    {CefrLevel::c2, u"C2"},
}};

constexpr std::array<EnumRow<ReplyLength>, 4> replyLengthRows{{
    {ReplyLength::short_, u"SHORT"},
    {ReplyLength::medium, u"MEDIUM"},
    {ReplyLength::long_, u"LONG"},
    {ReplyLength::chatty, u"CHATTY"},
}};

constexpr std::array<EnumRow<UserAgeGroup>, 2> ageGroupRows{{
    {UserAgeGroup::under18, u"UNDER_18"},
    {UserAgeGroup::adult, u"ADULT"},
}};

constexpr std::array<EnumRow<PersonaGender>, 3> genderRows{{
    {PersonaGender::neutral, u"NEUTRAL"},
    {PersonaGender::woman, u"WOMAN"},
    {PersonaGender::man, u"MAN"},
}};

constexpr std::array<EnumRow<PersonaAge>, 5> personaAgeRows{{
    {PersonaAge::child, u"CHILD"},
    {PersonaAge::teen, u"TEEN"},
    {PersonaAge::youngAdult, u"YOUNG_ADULT"},
    {PersonaAge::adult, u"ADULT"},
    {PersonaAge::mature, u"MATURE"},
}};

constexpr std::array<EnumRow<ConversationStyle>, 15> styleRows{{
    {ConversationStyle::friend_, u"FRIEND"},
    {ConversationStyle::veryFriendly, u"VERY_FRIENDLY"},
    {ConversationStyle::casual, u"CASUAL"},
    {ConversationStyle::ultraCasual, u"ULTRA_CASUAL"},
    {ConversationStyle::chill, u"CHILL"},
    {ConversationStyle::playful, u"PLAYFUL"},
    {ConversationStyle::funny, u"FUNNY"},
    {ConversationStyle::curious, u"CURIOUS"},
    {ConversationStyle::supportive, u"SUPPORTIVE"},
    {ConversationStyle::concise, u"CONCISE"},
    {ConversationStyle::polite, u"POLITE"},
    {ConversationStyle::formal, u"FORMAL"},
    {ConversationStyle::teacher, u"TEACHER"},
    {ConversationStyle::kid, u"KID"},
    {ConversationStyle::flirty, u"FLIRTY"},
}};

constexpr std::array<EnumRow<ThemeChoice>, 3> themeRows{{
    {ThemeChoice::system, u"SYSTEM"},
    {ThemeChoice::light, u"LIGHT"},
    {ThemeChoice::dark, u"DARK"},
}};

constexpr std::array<EnumRow<MessageRole>, 2> roleRows{{
    {MessageRole::user, u"USER"},
    {MessageRole::assistant, u"ASSISTANT"},
}};

constexpr std::array<EnumRow<MessageSource>, 3> sourceRows{{
    {MessageSource::user, u"USER"},
    {MessageSource::demo, u"DEMO"},
    {MessageSource::provider, u"PROVIDER"},
}};

} // namespace

QString rawValue(CefrLevel value) {
    return rawOf(cefrRows, value);
}
QString rawValue(ReplyLength value) {
    return rawOf(replyLengthRows, value);
}
QString rawValue(UserAgeGroup value) {
    return rawOf(ageGroupRows, value);
}
QString rawValue(PersonaGender value) {
    return rawOf(genderRows, value);
}
QString rawValue(PersonaAge value) {
    return rawOf(personaAgeRows, value);
}
QString rawValue(ConversationStyle value) {
    return rawOf(styleRows, value);
}
QString rawValue(ThemeChoice value) {
    return rawOf(themeRows, value);
}
QString rawValue(MessageRole value) {
    return rawOf(roleRows, value);
}
QString rawValue(MessageSource value) {
    return rawOf(sourceRows, value);
}

std::optional<CefrLevel> cefrLevelFromRaw(QStringView raw) {
    return lookup(cefrRows, raw);
}
std::optional<ReplyLength> replyLengthFromRaw(QStringView raw) {
    return lookup(replyLengthRows, raw);
}
std::optional<UserAgeGroup> userAgeGroupFromRaw(QStringView raw) {
    return lookup(ageGroupRows, raw);
}
std::optional<PersonaGender> personaGenderFromRaw(QStringView raw) {
    return lookup(genderRows, raw);
}
std::optional<PersonaAge> personaAgeFromRaw(QStringView raw) {
    return lookup(personaAgeRows, raw);
}
std::optional<ConversationStyle> conversationStyleFromRaw(QStringView raw) {
    return lookup(styleRows, raw);
}
std::optional<ThemeChoice> themeChoiceFromRaw(QStringView raw) {
    return lookup(themeRows, raw);
}
std::optional<MessageRole> messageRoleFromRaw(QStringView raw) {
    return lookup(roleRows, raw);
}
std::optional<MessageSource> messageSourceFromRaw(QStringView raw) {
    return lookup(sourceRows, raw);
}

const QList<CefrLevel> &allCefrLevels() {
    static const QList<CefrLevel> cases = casesOf(cefrRows);
    return cases;
}
const QList<ReplyLength> &allReplyLengths() {
    static const QList<ReplyLength> cases = casesOf(replyLengthRows);
    return cases;
}
const QList<UserAgeGroup> &allUserAgeGroups() {
    static const QList<UserAgeGroup> cases = casesOf(ageGroupRows);
    return cases;
}
const QList<PersonaGender> &allPersonaGenders() {
    static const QList<PersonaGender> cases = casesOf(genderRows);
    return cases;
}
const QList<PersonaAge> &allPersonaAges() {
    static const QList<PersonaAge> cases = casesOf(personaAgeRows);
    return cases;
}
const QList<ConversationStyle> &allConversationStyles() {
    static const QList<ConversationStyle> cases = casesOf(styleRows);
    return cases;
}
const QList<ThemeChoice> &allThemeChoices() {
    static const QList<ThemeChoice> cases = casesOf(themeRows);
    return cases;
}

QString title(ReplyLength value) {
    switch (value) {
    case ReplyLength::short_:
        return QStringLiteral("Short");
    case ReplyLength::medium:
        return QStringLiteral("Medium");
    case ReplyLength::long_:
        return QStringLiteral("Long");
    case ReplyLength::chatty:
        return QStringLiteral("Chatty");
    }
    return QString();
}

QString title(UserAgeGroup value) {
    switch (value) {
    case UserAgeGroup::under18:
        return QStringLiteral("Under 18");
    case UserAgeGroup::adult:
        return QStringLiteral("18+");
    }
    return QString();
}

QString title(PersonaGender value) {
    switch (value) {
    case PersonaGender::neutral:
        return QStringLiteral("Neutral");
    case PersonaGender::woman:
        return QStringLiteral("Woman");
    case PersonaGender::man:
        return QStringLiteral("Man");
    }
    return QString();
}

QString title(PersonaAge value) {
    switch (value) {
    case PersonaAge::child:
        return QStringLiteral("Child");
    case PersonaAge::teen:
        return QStringLiteral("Teen");
    case PersonaAge::youngAdult:
        return QStringLiteral("Young adult");
    case PersonaAge::adult:
        return QStringLiteral("Adult");
    case PersonaAge::mature:
        return QStringLiteral("Mature");
    }
    return QString();
}

QString title(ConversationStyle value) {
    switch (value) {
    case ConversationStyle::friend_:
        return QStringLiteral("Friend");
    case ConversationStyle::veryFriendly:
        return QStringLiteral("Very friendly");
    case ConversationStyle::casual:
        return QStringLiteral("Casual");
    case ConversationStyle::ultraCasual:
        return QStringLiteral("Ultra casual");
    case ConversationStyle::chill:
        return QStringLiteral("Chill");
    case ConversationStyle::playful:
        return QStringLiteral("Playful");
    case ConversationStyle::funny:
        return QStringLiteral("Funny");
    case ConversationStyle::curious:
        return QStringLiteral("Curious");
    case ConversationStyle::supportive:
        return QStringLiteral("Supportive");
    case ConversationStyle::concise:
        return QStringLiteral("Concise");
    case ConversationStyle::polite:
        return QStringLiteral("Polite");
    case ConversationStyle::formal:
        return QStringLiteral("Formal");
    case ConversationStyle::teacher:
        return QStringLiteral("Teacher");
    case ConversationStyle::kid:
        return QStringLiteral("Kid");
    case ConversationStyle::flirty:
        return QStringLiteral("Flirty");
    }
    return QString();
}

QString title(ThemeChoice value) {
    switch (value) {
    case ThemeChoice::system:
        return QStringLiteral("Automatic");
    case ThemeChoice::light:
        return QStringLiteral("Light");
    case ThemeChoice::dark:
        return QStringLiteral("Dark");
    }
    return QString();
}

QString guidance(ConversationStyle value) {
    switch (value) {
    case ConversationStyle::friend_:
        return QStringLiteral("relaxed and warm, like a good friend");
    case ConversationStyle::veryFriendly:
        return QStringLiteral("extra warm and enthusiastic, quick to cheer the user on");
    case ConversationStyle::casual:
        return QStringLiteral("everyday informal texting");
    case ConversationStyle::ultraCasual:
        return QStringLiteral(
            "very informal texting with the slang, short forms and habits natives really use");
    case ConversationStyle::chill:
        return QStringLiteral("laid-back and unhurried");
    case ConversationStyle::playful:
        return QStringLiteral("teasing and lighthearted");
    case ConversationStyle::funny:
        return QStringLiteral("jokes and witty remarks");
    case ConversationStyle::curious:
        return QStringLiteral("asks about the user's life and opinions");
    case ConversationStyle::supportive:
        return QStringLiteral("encouraging and patient");
    case ConversationStyle::concise:
        return QStringLiteral("as few words as possible, straight to the point");
    case ConversationStyle::polite:
        return QStringLiteral("courteous and respectful, neutral register");
    case ConversationStyle::formal:
        return QStringLiteral("formal register and polite forms of address, no slang");
    case ConversationStyle::teacher:
        return QStringLiteral("a friendly tutor who sometimes fixes one mistake in passing");
    case ConversationStyle::kid:
        return QStringLiteral("simple words and childlike curiosity");
    case ConversationStyle::flirty:
        return QStringLiteral("light, respectful flirting");
    }
    return QString();
}

int maxTokens(ReplyLength value) {
    switch (value) {
    case ReplyLength::short_:
        return 80;
    case ReplyLength::medium:
        return 130;
    case ReplyLength::long_:
        return 220;
    case ReplyLength::chatty:
        return 380;
    }
    return 0;
}

int maxLines(ReplyLength value) {
    switch (value) {
    case ReplyLength::short_:
        return 2;
    case ReplyLength::medium:
        return 2;
    case ReplyLength::long_:
        return 3;
    case ReplyLength::chatty:
        return 5;
    }
    return 0;
}

QString promptInstruction(ReplyLength value) {
    switch (value) {
    case ReplyLength::short_:
        return QStringLiteral("Keep it very brief: 1 or 2 short lines, one quick thought or question.");
    case ReplyLength::medium:
        return QStringLiteral("Keep it concise but fuller: 1 or 2 lines with a little more detail.");
    case ReplyLength::long_:
        return QStringLiteral("Write 2 or 3 lines and sound richer, with a detail or two of your own.");
    case ReplyLength::chatty:
        return QStringLiteral(
            "Write a fuller message of 3 to 5 lines, like a friend with a lot to say, still without lists.");
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------
// Text and language helpers

const QStringList &romanizableLanguageKeys() {
    static const QStringList keys{
        QStringLiteral("chinese"),   QStringLiteral("russian"),    QStringLiteral("ukrainian"),
        QStringLiteral("bulgarian"), QStringLiteral("belarusian"), QStringLiteral("japanese"),
        QStringLiteral("korean"),    QStringLiteral("arabic"),     QStringLiteral("persian"),
        QStringLiteral("urdu"),      QStringLiteral("hindi"),      QStringLiteral("greek"),
        QStringLiteral("hebrew"),    QStringLiteral("thai"),
    };
    return keys;
}

QString languageKey(QStringView name) {
    const QString lower = TextTools::lowercased(TextTools::trimmed(name));
    static const std::array<std::pair<QStringView, QStringView>, 6> aliases{{
        {u"mandarin chinese", u"chinese"},
        {u"simplified chinese", u"chinese"},
        {u"traditional chinese", u"chinese"},
        {u"chinese mandarin", u"chinese"},
        {u"mandarin", u"chinese"},
        {u"brazilian portuguese", u"portuguese"},
    }};
    for (const auto &[alias, key] : aliases) {
        if (lower == alias)
            return key.toString();
    }
    return lower;
}

bool supportsRomanization(QStringView language) {
    return romanizableLanguageKeys().contains(languageKey(language));
}

bool isAnyLanguageName(QStringView name) {
    return languageKey(name) == u"any language";
}

bool isBlank(QStringView text) {
    return TextTools::trimmed(text).isEmpty();
}

QString collapsingWhitespace(QStringView text) {
    return TextTools::splitOnWhitespace(text).join(QLatin1Char(' '));
}

QString newID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

qint64 nowMillis() {
    using namespace std::chrono;
    // Integer milliseconds of the system clock: the fraction of a millisecond is cut off toward
    // zero, also for a clock before 1970.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Records

LanguageSettings::LanguageSettings(QString language, CefrLevel level, ReplyLength replyLength,
                                   std::optional<bool> showsRomanization)
    : language(std::move(language)), level(level), replyLength(replyLength) {
    this->showsRomanization = showsRomanization.value_or(supportsRomanization(this->language));
}

QString LanguageSettings::id() const {
    return languageKey(language);
}

QString UserProfile::glossLanguage() const {
    return isBlank(nativeLanguage) ? QStringLiteral("English") : nativeLanguage;
}

LanguageSettings UserProfile::settings(QStringView language) const {
    const QString key = languageKey(language);
    for (const LanguageSettings &entry : languages) {
        if (languageKey(entry.language) == key)
            return entry;
    }
    return LanguageSettings(language.toString());
}

CefrLevel UserProfile::level(const BotProfile &bot) const {
    if (bot.isAnyLanguage() && bot.speakingLevel)
        return *bot.speakingLevel;
    return settings(bot.currentLanguage()).level;
}

size_t qHash(const WordGloss &gloss, size_t seed) noexcept {
    return qHashMulti(seed, gloss.text, gloss.gloss);
}

bool BotProfile::isAnyLanguage() const {
    return isAnyLanguageName(targetLanguage);
}

QString BotProfile::currentLanguage() const {
    return isAnyLanguage() ? speaking : targetLanguage;
}

QString BotProfile::language(const ChatMessage &message) const {
    return isBlank(message.language) ? currentLanguage() : message.language;
}

BotProfile BotProfile::remembering(QStringView fact) const {
    const QString collapsed = collapsingWhitespace(fact);
    const QString cleaned = TextTools::graphemePrefix(collapsed, maxMemoryChars).toString();
    if (cleaned.isEmpty())
        return *this;
    const QString folded = TextTools::caseFolded(cleaned);
    for (const QString &stored : memories) {
        if (TextTools::caseFolded(stored) == folded)
            return *this;
    }
    BotProfile copy = *this;
    copy.memories.append(cleaned);
    if (copy.memories.size() > maxMemories)
        copy.memories = copy.memories.sliced(copy.memories.size() - maxMemories);
    return copy;
}

ConversationStyle BotProfile::safeStyle(UserAgeGroup ageGroup) const {
    if (conversationStyle == ConversationStyle::flirty && ageGroup == UserAgeGroup::under18)
        return ConversationStyle::friend_;
    return conversationStyle;
}

QString BotProfile::initials() const {
    QString result;
    int found = 0;
    const QStringList words = displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        if (found == 2)
            break;
        for (QStringView character : TextTools::graphemes(word)) {
            const char32_t first = QStringView(character).toUcs4().value(0);
            const auto category = QChar::category(first);
            const bool letterOrNumber =
                (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other) ||
                (category >= QChar::Number_DecimalDigit && category <= QChar::Number_Other);
            if (letterOrNumber) {
                result += TextTools::uppercased(character);
                ++found;
                break;
            }
        }
    }
    return result.isEmpty() ? QStringLiteral("?") : result;
}

std::optional<BotProfile> StoredState::bot(QStringView id) const {
    for (const BotProfile &candidate : bots) {
        if (candidate.id == id)
            return candidate;
    }
    return std::nullopt;
}

QList<ChatMessage> StoredState::messagesFor(QStringView botId) const {
    QList<ChatMessage> result;
    for (const ChatMessage &message : messages) {
        if (message.botId == botId)
            result.append(message);
    }
    return result;
}

namespace {

// A contact's read mark. No mark means the earliest time: a message at that very time is not
// after it.
qint64 readMarkOf(const QMap<QString, qint64> &lastReadAt, const QString &botId) {
    return lastReadAt.value(botId, std::numeric_limits<qint64>::min());
}

} // namespace

int StoredState::unreadCount(QStringView botId) const {
    const qint64 readMark = readMarkOf(lastReadAt, botId.toString());
    int count = 0;
    for (const ChatMessage &message : messages) {
        if (message.role == MessageRole::assistant && message.createdAt > readMark && message.botId == botId)
            ++count;
    }
    return count;
}

QMap<QString, int> StoredState::unreadCounts() const {
    // One pass over a history of possibly many thousands of messages. A contact's tally is found
    // by the address of the id's text first: the ids of messages read from the state file share
    // one text per contact. Other ids are looked up by their text once per address.
    struct Tally {
        QString botId;
        qint64 readMark;
        int count = 0;
    };
    QList<Tally> tallies;
    QHash<QString, qsizetype> byId;
    QVarLengthArray<std::pair<const QChar *, qsizetype>, 64> byAddress;
    for (const ChatMessage &message : messages) {
        if (message.role != MessageRole::assistant)
            continue;
        const QChar *address = message.botId.constData();
        qsizetype index = -1;
        for (const auto &[known, at] : byAddress) {
            if (known == address && tallies.at(at).botId.size() == message.botId.size()) {
                index = at;
                break;
            }
        }
        if (index < 0) {
            auto found = byId.constFind(message.botId);
            if (found == byId.constEnd()) {
                tallies.append(Tally{message.botId, readMarkOf(lastReadAt, message.botId)});
                found = byId.insert(message.botId, tallies.size() - 1);
            }
            index = *found;
            if (byAddress.size() < 64)
                byAddress.append({address, index});
        }
        Tally &tally = tallies[index];
        if (message.createdAt > tally.readMark)
            ++tally.count;
    }
    QMap<QString, int> counts;
    for (const Tally &tally : std::as_const(tallies)) {
        if (tally.count > 0)
            counts.insert(tally.botId, tally.count);
    }
    return counts;
}
