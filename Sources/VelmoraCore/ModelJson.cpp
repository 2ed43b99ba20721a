#include "ModelJson.h"
#include "Logging.h"
#include "ThreadHeap.h"

#include <QSet>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>



#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// Parsing and reading building blocks

namespace {

using Utf8Stream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// Converts the text of a valid JSON number (-?digits(.digits)?([eE][+-]?digits)?) and hands it to
// a handler as Int64, Uint64 or Double. False for a number beyond the range of a double.
template <typename Handler> bool putNumber(Handler &handler, const char *text, rapidjson::SizeType length) {
    const char *end = text + length;
    const std::string_view number(text, length);
    const size_t exponentAt = number.find_first_of("eE");
    if (exponentAt == std::string_view::npos && number.find('.') == std::string_view::npos) {
        int64_t i = 0;
        if (std::from_chars(text, end, i).ec == std::errc())
            return handler.Int64(i);
        uint64_t u = 0;
        if (std::from_chars(text, end, u).ec == std::errc())
            return handler.Uint64(u);
    }
    double d = 0.0;
    if (std::from_chars(text, end, d).ec == std::errc())
        return handler.Double(d);
    // Out of range: the decimal exponent of the leading digit tells too large from too small.
    const std::string_view mantissa = number.substr(0, exponentAt);
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
        const char *digits = text + exponentAt + 1;
        const bool negative = *digits == '-';
        if (*digits == '-' || *digits == '+')
            ++digits;
        if (std::from_chars(digits, end, exponent).ec != std::errc())
            exponent = int64_t(1) << 40; // thousands of digits: far out either way
        exponent = negative ? -exponent : exponent;
    }
    if (first != std::string_view::npos && int64_t(point) - int64_t(first) + exponent > 0)
        return false;
    return handler.Double(number.front() == '-' ? -0.0 : 0.0);
}

// Builds a document from the reader's events, taking each number as its text and converting it
// here: integers exactly, other numbers to the nearest double (std::from_chars). RapidJSON 1.1's
// own full-precision conversion is faulty: it turns "0e300" into an arbitrary value and reads
// past the end of its table of powers for numbers far beyond the range of a double. A number
// beyond that range is unreadable, as RapidJSON itself reports it; one too small is zero.
class ExactNumbers {
public:
    explicit ExactNumbers(rapidjson::Document &document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t u) { return m_document.Uint64(u); }
    bool Double(double d) { return m_document.Double(d); }
    bool String(const char *text, rapidjson::SizeType length, bool copy) {
        return m_document.String(text, length, copy);
    }
    bool Key(const char *text, rapidjson::SizeType length, bool copy) {
        return m_document.Key(text, length, copy);
    }
    bool StartObject() { return m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType members) { return m_document.EndObject(members); }
    bool StartArray() { return m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return m_document.EndArray(elements); }

    bool RawNumber(const char *text, rapidjson::SizeType length, bool) {
        return putNumber(m_document, text, length);
    }

private:
    rapidjson::Document &m_document;
};

// NUL bytes put after a buffer parsed in place.
constexpr qsizetype paddingBytes = 16;

// Parses with the number conversion above; extra flags select in-place parsing.
template <unsigned extraFlags, typename Stream>
bool parseWith(Stream &stream, rapidjson::Document &document, QString *error) {
    constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag | extraFlags;
    rapidjson::Reader reader;
    auto generate = [&](rapidjson::Document &target) {
        ExactNumbers handler(target);
        return !reader.Parse<flags>(stream, handler).IsError();
    };
    document.Populate(generate);
    if (!reader.HasParseError())
        return true;
    if (error) {
        *error = QStringLiteral("Invalid JSON at offset %1: %2")
                     .arg(qulonglong(reader.GetErrorOffset()))
                     .arg(QString::fromUtf8(rapidjson::GetParseError_En(reader.GetParseErrorCode())));
    }
    return false;
}

} // namespace

bool parseJson(QByteArrayView bytes, rapidjson::Document &document, QString *error) {
    rapidjson::MemoryStream memory(bytes.data(), size_t(bytes.size()));
    Utf8Stream stream(memory);
    return parseWith<0>(stream, document, error);
}

// Parses in place in a private copy: the strings of the document point into `buffer`, which must
// outlive it. Data holding a NUL byte takes the ordinary path, which rejects it.
bool parseJsonInPlace(QByteArray &buffer, rapidjson::Document &document, QString *error) {
    if (buffer.isEmpty() || std::memchr(buffer.constData(), 0, size_t(buffer.size())))
        return parseJson(buffer, document, error);
    // NUL bytes after the text: RapidJSON's UTF-8 check takes up to three bytes after a lead byte
    // without looking, so a last character cut short would read past the terminator.
    buffer.append(paddingBytes, '\0');
    rapidjson::InsituStringStream stream(buffer.data());
    return parseWith<rapidjson::kParseInsituFlag>(stream, document, error);
}

bool parseJsonInPlace(QByteArrayView bytes, QByteArray &buffer, rapidjson::Document &document,
                      QString *error) {
    buffer = QByteArray(bytes.data(), bytes.size());
    return parseJsonInPlace(buffer, document, error);
}

QString jsonString(const rapidjson::Value &value) {
    return QString::fromUtf8(value.GetString(), qsizetype(value.GetStringLength()));
}

const rapidjson::Value *jsonMember(const rapidjson::Value &object, std::string_view key) {
    const rapidjson::Value name(rapidjson::StringRef(key.data(), rapidjson::SizeType(key.size())));
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || it->value.IsNull())
        return nullptr;
    return &it->value;
}

std::optional<qint64> jsonInt64(const rapidjson::Value &value) {
    if (value.IsInt64())
        return value.GetInt64();
    if (value.IsDouble()) {
        // A number written with a zero fraction (20.0, 1e3) is whole; one beyond 2^53 is not
        // exact as a double, so it is no integer we could keep faithfully.
        const double d = value.GetDouble();
        constexpr double exactLimit = 9007199254740992.0; // 2^53
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= exactLimit)
            return qint64(d);
    }
    return std::nullopt;
}

std::optional<QString> optionalString(const rapidjson::Value &object, std::string_view key) {
    const auto *value = jsonMember(object, key);
    if (!value || !value->IsString())
        return std::nullopt;
    return jsonString(*value);
}

std::optional<bool> optionalBool(const rapidjson::Value &object, std::string_view key) {
    const auto *value = jsonMember(object, key);
    if (!value || !value->IsBool())
        return std::nullopt;
    return value->GetBool();
}

std::optional<qint64> optionalInt64(const rapidjson::Value &object, std::string_view key) {
    const auto *value = jsonMember(object, key);
    if (!value)
        return std::nullopt;
    return jsonInt64(*value);
}

std::optional<double> optionalDouble(const rapidjson::Value &object, std::string_view key) {
    const auto *value = jsonMember(object, key);
    if (!value || !value->IsNumber())
        return std::nullopt;
    return value->GetDouble();
}

namespace JsonDetail {
namespace {

template <typename E> struct EnumTable {
    std::vector<QByteArray> raws; // indexed by the case's position in declaration order
};

template <typename E> const EnumTable<E> &makeTable(const QList<E> &cases) {
    static const EnumTable<E> table = [&] {
        EnumTable<E> t;
        for (E value : cases)
            t.raws.push_back(rawValue(value).toUtf8());
        return t;
    }();
    return table;
}

template <typename E> const EnumTable<E> &tableOf();
template <> const EnumTable<CefrLevel> &tableOf() {
    return makeTable(allCefrLevels());
}
template <> const EnumTable<ReplyLength> &tableOf() {
    return makeTable(allReplyLengths());
}
template <> const EnumTable<UserAgeGroup> &tableOf() {
    return makeTable(allUserAgeGroups());
}
template <> const EnumTable<PersonaGender> &tableOf() {
    return makeTable(allPersonaGenders());
}
template <> const EnumTable<PersonaAge> &tableOf() {
    return makeTable(allPersonaAges());
}
template <> const EnumTable<ConversationStyle> &tableOf() {
    return makeTable(allConversationStyles());
}
template <> const EnumTable<ThemeChoice> &tableOf() {
    return makeTable(allThemeChoices());
}
template <> const EnumTable<MessageRole> &tableOf() {
    return makeTable(QList<MessageRole>{MessageRole::user, MessageRole::assistant});
}
template <> const EnumTable<MessageSource> &tableOf() {
    return makeTable(QList<MessageSource>{MessageSource::user, MessageSource::demo, MessageSource::provider});
}

} // namespace

template <typename E> std::string_view enumRawUtf8(E value) {
    const QByteArray &raw = tableOf<E>().raws.at(std::size_t(value));
    return {raw.constData(), std::size_t(raw.size())};
}

template <typename E> std::optional<E> enumFromUtf8(std::string_view raw) {
    const auto &raws = tableOf<E>().raws;
    for (std::size_t i = 0; i < raws.size(); ++i) {
        if (std::string_view(raws[i].constData(), std::size_t(raws[i].size())) == raw)
            return E(i);
    }
    return std::nullopt;
}

#define VERBLY_JSON_ENUM(E)                                                                                  \
    template std::string_view enumRawUtf8<E>(E);                                                             \
    template std::optional<E> enumFromUtf8<E>(std::string_view);
VERBLY_JSON_ENUM(CefrLevel)
VERBLY_JSON_ENUM(ReplyLength)
VERBLY_JSON_ENUM(UserAgeGroup)
VERBLY_JSON_ENUM(PersonaGender)
VERBLY_JSON_ENUM(PersonaAge)
VERBLY_JSON_ENUM(ConversationStyle)
VERBLY_JSON_ENUM(ThemeChoice)
VERBLY_JSON_ENUM(MessageRole)
VERBLY_JSON_ENUM(MessageSource)
#undef VERBLY_JSON_ENUM

} // namespace JsonDetail

namespace {

// For each wanted key, the first member of that name when it is not null (as jsonMember finds
// it), in one walk over the object's members.
template <std::size_t N>
std::array<const rapidjson::Value *, N> collectMembers(const rapidjson::Value &object,
                                                       const std::array<std::string_view, N> &keys) {
    std::array<const rapidjson::Value *, N> found{};
    std::array<bool, N> seen{};
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        const std::string_view name(it->name.GetString(), it->name.GetStringLength());
        for (std::size_t k = 0; k < N; ++k) {
            if (!seen[k] && name == keys[k]) {
                seen[k] = true;
                if (!it->value.IsNull())
                    found[k] = &it->value;
                break;
            }
        }
    }
    return found;
}

// Identical short strings read once share one QString: the contact ids, languages and glossed
// words of the messages repeat a lot, and sharing saves both allocations and memory. An open
// addressing table over the UTF-8 bytes, so that a string seen before costs a hash and a compare.
class StringInterner {
public:
    QString get(const rapidjson::Value &value) { return get(value.GetString(), value.GetStringLength()); }
    QString get(const char *utf8, rapidjson::SizeType length) {
        if (length == 0)
            return QString(); // shares nothing, costs nothing
        if (length > maxLength)
            return QString::fromUtf8(utf8, qsizetype(length));
        const quint64 hash = hashOf(utf8, length);
        std::size_t mask = m_slots.size() - 1;
        std::size_t i = std::size_t(hash) & mask;
        for (;; i = (i + 1) & mask) {
            const Slot &slot = m_slots[i];
            if (!slot.used)
                break;
            if (slot.hash == hash && slot.length == length &&
                std::memcmp(m_bytes.data() + slot.offset, utf8, length) == 0)
                return slot.string;
        }
        QString string = QString::fromUtf8(utf8, qsizetype(length));
        if (m_count >= maxStrings)
            return string;
        if ((m_count + 1) * 2 > m_slots.size()) {
            grow();
            mask = m_slots.size() - 1;
            for (i = std::size_t(hash) & mask; m_slots[i].used; i = (i + 1) & mask) {
            }
        }
        Slot &slot = m_slots[i];
        slot.used = true;
        slot.hash = hash;
        slot.length = length;
        slot.offset = m_bytes.size();
        slot.string = string;
        m_bytes.append(utf8, length);
        ++m_count;
        return string;
    }

private:
    static constexpr rapidjson::SizeType maxLength = 64;
    static constexpr std::size_t maxStrings = 65536;

    struct Slot {
        quint64 hash = 0;
        std::size_t offset = 0;
        rapidjson::SizeType length = 0;
        bool used = false;
        QString string;
    };

    // Every byte counts (a hostile file must not make all its strings collide); two independent
    // lanes of 8 bytes keep the multiplications in parallel.
    static quint64 hashOf(const char *bytes, std::size_t length) {
        quint64 a = 0x84222325CBF29CE4ull ^ length;
        quint64 b = 0x9E3779B97F4A7C15ull;
        std::size_t i = 0;
        for (; i + 16 <= length; i += 16) {
            quint64 x, y;
            std::memcpy(&x, bytes + i, 8);
            std::memcpy(&y, bytes + i + 8, 8);
            a = (a ^ x) * 0x9E3779B97F4A7C15ull;
            b = (b ^ y) * 0xC2B2AE3D27D4EB4Full;
            a ^= a >> 29;
            b ^= b >> 31;
        }
        // The last 16 bytes (or what there is), loaded whole: overlapping bytes already hashed is
        // fine, and whole loads avoid stalls on bytes copied one at a time.
        quint64 x = 0, y = 0;
        if (length >= 16) {
            std::memcpy(&x, bytes + length - 16, 8);
            std::memcpy(&y, bytes + length - 8, 8);
        } else if (length >= 8) {
            std::memcpy(&x, bytes, 8);
            std::memcpy(&y, bytes + length - 8, 8);
        } else {
            for (std::size_t k = 0; k < length; ++k)
                x |= quint64(static_cast<unsigned char>(bytes[k])) << (8 * k);
        }
        a = (a ^ x) * 0x9E3779B97F4A7C15ull;
        b = (b ^ y) * 0xC2B2AE3D27D4EB4Full;
        const quint64 h = (a ^ (a >> 29)) + (b ^ (b >> 31));
        return (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
    }

    void grow() {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        const std::size_t mask = m_slots.size() - 1;
        for (Slot &slot : old) {
            if (!slot.used)
                continue;
            std::size_t i = std::size_t(slot.hash) & mask;
            while (m_slots[i].used)
                i = (i + 1) & mask;
            m_slots[i] = std::move(slot);
        }
    }

    std::vector<Slot> m_slots = std::vector<Slot>(64);
    std::size_t m_count = 0;
    std::string m_bytes;
};

} // namespace

namespace {

QString quoted(std::string_view key) {
    return QLatin1Char('"') + QString::fromUtf8(key.data(), qsizetype(key.size())) + QLatin1Char('"');
}

QString notAnObject() {
    return QStringLiteral("expected an object");
}

// A required string member; the reason for a failure is set when it is absent or no string.
std::optional<QString> requiredString(const rapidjson::Value &object, std::string_view key, QString &reason) {
    const auto *value = jsonMember(object, key);
    if (!value) {
        reason = quoted(key) + QStringLiteral(" is missing");
        return std::nullopt;
    }
    if (!value->IsString()) {
        reason = quoted(key) + QStringLiteral(" is not a string");
        return std::nullopt;
    }
    return jsonString(*value);
}

// An optional list member: missing or null gives an empty list, anything present must read.
template <typename T, typename ReadFn>
JsonResult<QList<T>> readListMember(const rapidjson::Value &object, std::string_view key, ReadFn read) {
    const auto *value = jsonMember(object, key);
    if (!value)
        return QList<T>();
    const QString where = QString::fromUtf8(key.data(), qsizetype(key.size()));
    if (!value->IsArray())
        return JsonResult<QList<T>>::failure(where + QStringLiteral(": expected an array"));
    QList<T> list;
    list.reserve(qsizetype(value->Size()));
    for (rapidjson::SizeType i = 0; i < value->Size(); ++i) {
        auto item = read((*value)[i]);
        if (!item)
            return item.template failureAs<QList<T>>(where + QLatin1Char('[') + QString::number(i) +
                                                     QLatin1Char(']'));
        list.append(std::move(item).value());
    }
    return list;
}

JsonResult<QString> readStringItem(const rapidjson::Value &value) {
    if (!value.IsString())
        return JsonResult<QString>::failure(QStringLiteral("expected a string"));
    return jsonString(value);
}

} // namespace

JsonResult<QStringList> readStringArray(const rapidjson::Value &value) {
    if (!value.IsArray())
        return JsonResult<QStringList>::failure(QStringLiteral("expected an array"));
    QStringList list;
    list.reserve(qsizetype(value.Size()));
    for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
        if (!value[i].IsString())
            return JsonResult<QStringList>::failure(QLatin1Char('[') + QString::number(i) +
                                                    QStringLiteral("]: expected a string"));
        list.append(jsonString(value[i]));
    }
    return list;
}

JsonResult<QMap<QString, qint64>> readInt64Map(const rapidjson::Value &value) {
    using Result = JsonResult<QMap<QString, qint64>>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    QMap<QString, qint64> map;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const auto number = jsonInt64(it->value);
        if (!number)
            return Result::failure(QLatin1Char('"') + jsonString(it->name) +
                                   QStringLiteral("\" is not an integer"));
        map.insert(map.cend(), jsonString(it->name), *number); // keys are written in order
    }
    return map;
}

JsonResult<QMap<QString, Meaning>> readMeaningMap(const rapidjson::Value &value) {
    using Result = JsonResult<QMap<QString, Meaning>>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    QMap<QString, Meaning> map;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        auto meaning = readMeaning(it->value);
        if (!meaning)
            return meaning.failureAs<QMap<QString, Meaning>>(QLatin1Char('"') + jsonString(it->name) +
                                                             QLatin1Char('"'));
        map.insert(map.cend(), jsonString(it->name), std::move(meaning).value()); // written in order
    }
    return map;
}

// ---------------------------------------------------------------------------------------------
// Record readers

JsonResult<LanguageSettings> readLanguageSettings(const rapidjson::Value &value) {
    using Result = JsonResult<LanguageSettings>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    QString reason;
    auto language = requiredString(value, "language", reason);
    if (!language)
        return Result::failure(reason);
    return LanguageSettings(std::move(*language),
                            optionalEnum<CefrLevel>(value, "level").value_or(CefrLevel::a1),
                            optionalEnum<ReplyLength>(value, "replyLength").value_or(ReplyLength::short_),
                            optionalBool(value, "showsRomanization"));
}

JsonResult<UserProfile> readUserProfile(const rapidjson::Value &value) {
    using Result = JsonResult<UserProfile>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    UserProfile profile;
    profile.displayName = optionalString(value, "displayName").value_or(QString());
    profile.ageGroup = optionalEnum<UserAgeGroup>(value, "ageGroup").value_or(UserAgeGroup::adult);
    profile.nativeLanguage = optionalString(value, "nativeLanguage").value_or(QString());
    auto interests = readListMember<QString>(value, "interests", readStringItem);
    if (!interests)
        return interests.failureAs<UserProfile>(QString());
    profile.interests = std::move(interests).value();
    profile.progressiveDifficulty = optionalBool(value, "progressiveDifficulty").value_or(true);
    auto languages = readListMember<LanguageSettings>(value, "languages", readLanguageSettings);
    if (!languages)
        return languages.failureAs<UserProfile>(QString());
    profile.languages = std::move(languages).value();
    profile.setupCompleted = optionalBool(value, "setupCompleted").value_or(false);
    profile.about = optionalString(value, "about").value_or(QString());
    return profile;
}

JsonResult<BotProfile> readBotProfile(const rapidjson::Value &value) {
    using Result = JsonResult<BotProfile>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    QString reason;
    auto id = optionalString(value, "id");
    auto displayName = requiredString(value, "displayName", reason);
    if (!displayName)
        return Result::failure(reason);
    auto targetLanguage = requiredString(value, "targetLanguage", reason);
    if (!targetLanguage)
        return Result::failure(reason);
    auto topic = requiredString(value, "topic", reason);
    if (!topic)
        return Result::failure(reason);
    auto personality = requiredString(value, "personality", reason);
    if (!personality)
        return Result::failure(reason);
    auto styleNote = requiredString(value, "styleNote", reason);
    if (!styleNote)
        return Result::failure(reason);
    auto memories = readListMember<QString>(value, "memories", readStringItem);
    if (!memories)
        return memories.failureAs<BotProfile>(QString());

    return BotProfile{
        .id = id ? std::move(*id) : newID(),
        .displayName = std::move(*displayName),
        .targetLanguage = std::move(*targetLanguage),
        .topic = std::move(*topic),
        .personality = std::move(*personality),
        .styleNote = std::move(*styleNote),
        .personaGender = optionalEnum<PersonaGender>(value, "personaGender").value_or(PersonaGender::neutral),
        .personaAge = optionalEnum<PersonaAge>(value, "personaAge").value_or(PersonaAge::adult),
        .conversationStyle =
            optionalEnum<ConversationStyle>(value, "conversationStyle").value_or(ConversationStyle::friend_),
        .isEnabled = optionalBool(value, "isEnabled").value_or(true),
        .accent = optionalString(value, "accent").value_or(QStringLiteral("#5BB6FF")),
        .notes = optionalString(value, "notes").value_or(QString()),
        .speaking = optionalString(value, "speaking").value_or(QString()),
        .speakingLevel = optionalEnum<CefrLevel>(value, "speakingLevel"),
        .memories = std::move(memories).value(),
    };
}

namespace {

JsonResult<WordGloss> readWordGloss(const rapidjson::Value &value, StringInterner *strings) {
    using Result = JsonResult<WordGloss>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    static constexpr std::array<std::string_view, 2> keys{"text", "gloss"};
    const auto [text, gloss] = collectMembers(value, keys);
    if (!text || !text->IsString())
        return Result::failure(QStringLiteral("\"text\" is missing or not a string"));
    if (!gloss || !gloss->IsString())
        return Result::failure(QStringLiteral("\"gloss\" is missing or not a string"));
    if (strings)
        return WordGloss{strings->get(*text), strings->get(*gloss)};
    return WordGloss{jsonString(*text), jsonString(*gloss)};
}

} // namespace

JsonResult<WordGloss> readWordGloss(const rapidjson::Value &value) {
    return readWordGloss(value, nullptr);
}

namespace {

JsonResult<ChatMessage> readChatMessage(const rapidjson::Value &value, StringInterner &strings) {
    using Result = JsonResult<ChatMessage>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    static constexpr std::array<std::string_view, 8> keys{"id",    "botId",     "role",   "text",
                                                          "words", "createdAt", "source", "language"};
    const auto [id, botId, roleValue, text, wordsValue, createdAtValue, sourceValue, language] =
        collectMembers(value, keys);
    if (!botId || !botId->IsString())
        return Result::failure(QStringLiteral("\"botId\" is missing or not a string"));
    const std::optional<MessageRole> role = jsonEnum<MessageRole>(roleValue);
    if (!role)
        return Result::failure(QStringLiteral("\"role\" is neither \"USER\" nor \"ASSISTANT\""));
    if (!text || !text->IsString())
        return Result::failure(QStringLiteral("\"text\" is missing or not a string"));

    QList<WordGloss> words;
    if (wordsValue) {
        if (!wordsValue->IsArray())
            return Result::failure(QStringLiteral("words: expected an array"));
        words.reserve(qsizetype(wordsValue->Size()));
        for (rapidjson::SizeType i = 0; i < wordsValue->Size(); ++i) {
            auto gloss = readWordGloss((*wordsValue)[i], &strings);
            if (!gloss)
                return gloss.failureAs<ChatMessage>(QStringLiteral("words[%1]").arg(i));
            words.append(std::move(gloss).value());
        }
    }
    const std::optional<qint64> createdAt = createdAtValue ? jsonInt64(*createdAtValue) : std::nullopt;
    const MessageSource fallbackSource =
        *role == MessageRole::user ? MessageSource::user : MessageSource::provider;

    // Every field is given, so no default identifier or clock reading is made in vain.
    return ChatMessage{
        .id = (id && id->IsString()) ? jsonString(*id) : newID(),
        .botId = strings.get(*botId),
        .role = *role,
        .text = jsonString(*text),
        .words = std::move(words),
        .createdAt = createdAt ? *createdAt : nowMillis(),
        .source = jsonEnum<MessageSource>(sourceValue).value_or(fallbackSource),
        .language = (language && language->IsString()) ? strings.get(*language) : QString(),
    };
}

} // namespace

JsonResult<ChatMessage> readChatMessage(const rapidjson::Value &value) {
    StringInterner strings;
    return readChatMessage(value, strings);
}

// ---------------------------------------------------------------------------------------------
// The state document, read in one pass
//
// The messages are nearly all of a state document. Instead of building a document of them and
// reading that, the messages of the top-level "messages" array are read straight from the
// parser's events into records, by the same rules as readChatMessage (the first member of a name
// counts, null counts as missing, unknown members are skipped) and with the same failures. The
// rest of the document is built as usual, with an empty array in the place of the messages, and
// read by readStoredState.

namespace {

// The eight members of a message, by name.
enum MessageField { fId, fBotId, fRole, fText, fWords, fCreatedAt, fSource, fLanguage, fUnknown };

MessageField messageField(std::string_view key) {
    switch (key.size()) {
    case 2:
        return key == "id" ? fId : fUnknown;
    case 4:
        return key == "role" ? fRole : key == "text" ? fText : fUnknown;
    case 5:
        return key == "botId" ? fBotId : key == "words" ? fWords : fUnknown;
    case 6:
        return key == "source" ? fSource : fUnknown;
    case 8:
        return key == "language" ? fLanguage : fUnknown;
    case 9:
        return key == "createdAt" ? fCreatedAt : fUnknown;
    default:
        return fUnknown;
    }
}

class MessageCollector {
public:
    MessageCollector(MessageList &out, StringInterner &strings) : m_out(out), m_strings(strings) {}

    // The first failure in the array, as readStoredState reports it; empty while all is well.
    const QString &error() const { return m_error; }

    // Every event inside the array. False stops the parse (a number beyond a double's range).
    bool Null() { return scalar(Kind::null); }
    bool Bool(bool) { return scalar(Kind::other); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Int64(u); }
    bool Int64(int64_t i) {
        m_number = i;
        return scalar(Kind::integer);
    }
    bool Uint64(uint64_t) { return scalar(Kind::other); } // beyond 64-bit signed range
    bool Double(double d) {
        // A whole number that a double holds exactly reads as a time; nothing else does.
        constexpr double exactLimit = 9007199254740992.0; // 2^53
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= exactLimit) {
            m_number = qint64(d);
            return scalar(Kind::integer);
        }
        return scalar(Kind::other);
    }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool) { return putNumber(*this, text, length); }
    bool String(const char *text, rapidjson::SizeType length, bool) {
        m_text = std::string_view(text, length);
        return scalar(Kind::string);
    }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        if (m_skip)
            return true;
        const std::string_view key(text, length);
        if (m_place == Place::message) {
            const MessageField field = messageField(key);
            m_field = (field != fUnknown && !(m_seen & (1u << field))) ? field : fUnknown;
            if (m_field != fUnknown)
                m_seen |= 1u << m_field;
        } else { // in a gloss
            m_glossField = 0;
            if (key == "text" && !(m_glossSeen & 1u))
                m_glossField = 1;
            else if (key == "gloss" && !(m_glossSeen & 2u))
                m_glossField = 2;
            m_glossSeen |= m_glossField;
        }
        return true;
    }
    bool StartObject() { return container(true); }
    bool StartArray() { return container(false); }
    bool EndObject(rapidjson::SizeType) { return end(); }
    bool EndArray(rapidjson::SizeType) { return end(); }

    // True right after a message ended between messages, while every message so far was readable.
    bool betweenMessages() const { return m_place == Place::array && m_skip == 0 && m_error.isEmpty(); }

    // Reads the messages that follow the end of one message straight from the text, as long as each
    // is written exactly as the writer writes it (",{" then the eight members in the writer's
    // order, no white space, only the escapes JSON defines, no surrogate escapes, a time of at most
    // 18 digits): a file this program wrote is read here nearly whole. `p` is just past the '}' of
    // the last message; the result is just past the '}' of the last message read here, or `p`
    // when the next one is in any other form, which the parser then reads as usual. The text must
    // be valid UTF-8; `end` is where it ends. The text is not changed.
    const char *readAhead(const char *p, const char *end) {
        m_end = end;
        if (!m_triedInParts && m_end - p >= inPartsFrom) {
            m_triedInParts = true; // once per array: a file that keeps leaving the form is read as usual
            return readAheadInParts(p);
        }
        return readAheadUntil(p, m_end);
    }

private:
    // From this much text on, the messages are read in parts on several threads.
    static constexpr qsizetype inPartsFrom = 4 * 1024 * 1024;
    static constexpr unsigned maxParts = 4;

    // readAhead's loop: messages while each is in the writer's form and starts before `stop`.
    const char *readAheadUntil(const char *p, const char *stop) {
        while (p < stop && *p == ',') {
            const char *next = readWrittenMessage(p + 1);
            if (!next)
                break;
            p = next;
        }
        return p;
    }

    // A long history in parts: the text is cut before messages in the writer's form (at
    // `},{"botId":"`; a quote stands unescaped only outside strings, so such a cut always lies
    // between two objects), each part is read as readAhead reads on a thread of its own, and the
    // parts are taken in order for as long as each one ended exactly where the next begins. From
    // the first that did not, the rest is left to the parser, as readAhead leaves it. The messages
    // and where the reading stops are the same as when read in one go.
    const char *readAheadInParts(const char *p) {
        const unsigned parts = std::min(std::max(std::thread::hardware_concurrency(), 1u), maxParts);
        static constexpr std::string_view cut = "},{\"botId\":\"";
        const std::boyer_moore_horspool_searcher searcher(cut.begin(), cut.end());
        std::vector<const char *> starts{p}; // each part starts at the ',' before its first message
        const qsizetype span = (m_end - p) / qsizetype(parts);
        for (unsigned i = 1; i < parts; ++i) {
            const char *from = std::max(p + qsizetype(i) * span, starts.back() + 1);
            if (from >= m_end)
                break;
            const char *found = std::search(from, m_end, searcher);
            if (found == m_end)
                break;
            starts.push_back(found + 1);
        }
        if (starts.size() < 2)
            return readAheadUntil(p, m_end);
        starts.push_back(m_end);

        struct Part {
            MessageList list;
            StringInterner strings;
            const char *stop = nullptr;
        };
        std::vector<Part> read(starts.size() - 2); // parts after the first; the first is read here
        std::vector<std::thread> threads;
        threads.reserve(read.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            threads.emplace_back([this, &read, &starts, i] {
                ThreadHeap::preferHugePages();
                Part &part = read[i];
                MessageCollector collector(part.list, part.strings);
                collector.m_end = m_end;
                part.stop = collector.readAheadUntil(starts[i + 1], starts[i + 2]);
            });
        }
        const char *stop = readAheadUntil(starts[0], starts[1]);
        for (std::thread &thread : threads)
            thread.join();
        for (std::size_t i = 0; i < read.size() && stop == starts[i + 1]; ++i) {
            Part &part = read[i];
            for (qsizetype j = 0; j < part.list.size(); ++j)
                m_out.append(std::move(part.list[j]));
            m_index += part.list.size();
            stop = part.stop;
        }
        return stop;
    }

    // Steps over `literal` when the text continues with it.
    bool skip(const char *&p, std::string_view literal) const {
        if (std::size_t(m_end - p) < literal.size())
            return false;
        for (std::size_t i = 0; i < literal.size(); ++i) {
            if (p[i] != literal[i])
                return false;
        }
        p += literal.size();
        return true;
    }

    // The first byte at or after p that is a quote, a backslash or below 0x20; m_end when none is.
    const char *stringStop(const char *p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (m_end - p >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            // Bytes from 0x80 up are negative as signed bytes; they are UTF-8, not controls.
            const __m128i control = _mm_andnot_si128(_mm_cmplt_epi8(block, _mm_setzero_si128()),
                                                     _mm_cmplt_epi8(block, space));
            const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote),
                                                            _mm_cmpeq_epi8(block, backslash)),
                                               control);
            const int mask = _mm_movemask_epi8(stops);
            if (mask != 0)
                return p + __builtin_ctz(unsigned(mask));
            p += 16;
        }
#endif
        for (; p < m_end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20)
                return p;
        }
        return m_end;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Reads the rest of a string whose opening quote is just before p, as UTF-8 bytes: a view of the
    // text itself, or of m_unescaped when it holds escapes. False for anything the parser would
    // refuse or decode otherwise (a control byte, an unknown escape, an escaped surrogate).
    bool readString(const char *&p, std::string_view &out) {
        const char *stop = stringStop(p);
        if (stop == m_end)
            return false;
        if (*stop == '"') {
            out = std::string_view(p, std::size_t(stop - p));
            p = stop + 1;
            return true;
        }
        m_unescaped.clear();
        for (;;) {
            m_unescaped.append(p, std::size_t(stop - p));
            p = stop;
            if (p == m_end)
                return false;
            if (*p == '"')
                break;
            if (*p != '\\' || m_end - p < 2)
                return false; // a control byte: not valid JSON
            const char e = p[1];
            char plain = 0;
            switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                if (m_end - p < 6)
                    return false;
                unsigned code = 0;
                for (int i = 2; i < 6; ++i) {
                    const int digit = hexValue(p[i]);
                    if (digit < 0)
                        return false;
                    code = code << 4 | unsigned(digit);
                }
                if (code >= 0xD800 && code <= 0xDFFF)
                    return false; // pairs and their faults are the parser's
                if (code < 0x80) {
                    m_unescaped.push_back(char(code));
                } else if (code < 0x800) {
                    m_unescaped.push_back(char(0xC0 | (code >> 6)));
                    m_unescaped.push_back(char(0x80 | (code & 0x3F)));
                } else {
                    m_unescaped.push_back(char(0xE0 | (code >> 12)));
                    m_unescaped.push_back(char(0x80 | ((code >> 6) & 0x3F)));
                    m_unescaped.push_back(char(0x80 | (code & 0x3F)));
                }
                p += 6;
                stop = stringStop(p);
                continue;
            }
            default:
                return false;
            }
            m_unescaped.push_back(plain);
            p += 2;
            stop = stringStop(p);
        }
        out = m_unescaped;
        ++p;
        return true;
    }

    QString readQString(const char *&p, bool &ok) {
        std::string_view utf8;
        ok = readString(p, utf8);
        return ok ? QString::fromUtf8(utf8.data(), qsizetype(utf8.size())) : QString();
    }
    QString readShared(const char *&p, bool &ok) {
        std::string_view utf8;
        ok = readString(p, utf8);
        return ok ? m_strings.get(utf8.data(), rapidjson::SizeType(utf8.size())) : QString();
    }

    // One message in the writer's form, from its '{'; the position after its '}', or null.
    const char *readWrittenMessage(const char *p) {
        bool ok = false;
        if (!skip(p, "{\"botId\":\""))
            return nullptr;
        QString botId = readShared(p, ok);
        if (!ok || !skip(p, ",\"createdAt\":"))
            return nullptr;
        // -?(0|[1-9][0-9]*) of at most 18 digits: always a 64-bit integer.
        const bool negative = p < m_end && *p == '-';
        if (negative)
            ++p;
        const char *digits = p;
        qint64 createdAt = 0;
        while (p < m_end && *p >= '0' && *p <= '9') {
            if (p - digits == 18)
                return nullptr; // the parser decides what a longer number is
            createdAt = createdAt * 10 + (*p - '0');
            ++p;
        }
        const qsizetype digitCount = p - digits;
        if (digitCount == 0 || (*digits == '0' && digitCount > 1))
            return nullptr;
        if (negative)
            createdAt = -createdAt;
        if (!skip(p, ",\"id\":\""))
            return nullptr;
        QString id = readQString(p, ok);
        if (!ok || !skip(p, ",\"language\":\""))
            return nullptr;
        QString language = readShared(p, ok);
        if (!ok || !skip(p, ",\"role\":\""))
            return nullptr;
        MessageRole role = MessageRole::user;
        if (skip(p, "USER\""))
            role = MessageRole::user;
        else if (skip(p, "ASSISTANT\""))
            role = MessageRole::assistant;
        else
            return nullptr;
        if (!skip(p, ",\"source\":\""))
            return nullptr;
        MessageSource source = MessageSource::user;
        if (skip(p, "USER\""))
            source = MessageSource::user;
        else if (skip(p, "PROVIDER\""))
            source = MessageSource::provider;
        else if (skip(p, "DEMO\""))
            source = MessageSource::demo;
        else
            return nullptr;
        if (!skip(p, ",\"text\":\""))
            return nullptr;
        QString text = readQString(p, ok);
        if (!ok || !skip(p, ",\"words\":["))
            return nullptr;
        QList<WordGloss> words;
        if (!(p < m_end && *p == ']')) {
            m_glosses.clear();
            do {
                if (!skip(p, "{\"gloss\":\""))
                    return nullptr;
                QString gloss = readShared(p, ok);
                if (!ok || !skip(p, ",\"text\":\""))
                    return nullptr;
                QString word = readShared(p, ok);
                if (!ok || !(p < m_end && *p == '}'))
                    return nullptr;
                m_glosses.push_back(WordGloss{std::move(word), std::move(gloss)});
            } while (skip(p, "},"));
            if (!skip(p, "}"))
                return nullptr;
            words = QList<WordGloss>(std::make_move_iterator(m_glosses.begin()),
                                     std::make_move_iterator(m_glosses.end()));
        }
        if (!skip(p, "]}"))
            return nullptr;
        ++m_index;
        m_out.append(ChatMessage{
            .id = std::move(id),
            .botId = std::move(botId),
            .role = role,
            .text = std::move(text),
            .words = std::move(words),
            .createdAt = createdAt,
            .source = source,
            .language = std::move(language),
        });
        return p;
    }

    enum class Kind { null, string, integer, other };
    // Where the parser is: between messages, inside a message, between its glosses, inside a gloss.
    enum class Place { array, message, words, gloss };

    void fail(const QString &reason) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("messages[") + QString::number(m_index) + QStringLiteral("]: ") + reason;
    }

    bool scalar(Kind kind) {
        if (m_skip)
            return true;
        switch (m_place) {
        case Place::array:
            fail(notAnObject());
            ++m_index;
            return true;
        case Place::message:
            messageValue(kind);
            return true;
        case Place::words:
            wordsProblem(QStringLiteral("words[%1]: expected an object").arg(m_glossIndex++));
            return true;
        case Place::gloss:
            if (m_glossField == 1)
                m_glossText = kind == Kind::string ? std::optional(shared(m_text)) : std::nullopt;
            else if (m_glossField == 2)
                m_glossGloss = kind == Kind::string ? std::optional(shared(m_text)) : std::nullopt;
            return true;
        }
        return true;
    }

    void messageValue(Kind kind) {
        const bool isString = kind == Kind::string;
        switch (m_field) {
        case fId:
            if (isString)
                m_id = QString::fromUtf8(m_text.data(), qsizetype(m_text.size()));
            m_hasId = isString;
            break;
        case fBotId:
            if (isString)
                m_botId = m_strings.get(m_text.data(), rapidjson::SizeType(m_text.size()));
            m_hasBotId = isString;
            break;
        case fRole:
            m_role = isString ? JsonDetail::enumFromUtf8<MessageRole>(m_text) : std::nullopt;
            break;
        case fText:
            if (isString)
                m_textValue = QString::fromUtf8(m_text.data(), qsizetype(m_text.size()));
            m_hasText = isString;
            break;
        case fWords:
            if (kind != Kind::null)
                wordsProblem(QStringLiteral("words: expected an array"));
            break;
        case fCreatedAt:
            m_createdAt = kind == Kind::integer ? std::optional<qint64>(m_number) : std::nullopt;
            break;
        case fSource:
            m_source = isString ? JsonDetail::enumFromUtf8<MessageSource>(m_text) : std::nullopt;
            break;
        case fLanguage:
            if (isString)
                m_language = m_strings.get(m_text.data(), rapidjson::SizeType(m_text.size()));
            break;
        case fUnknown:
            break;
        }
        m_field = fUnknown;
    }

    QString shared(std::string_view utf8) { return m_strings.get(utf8.data(), rapidjson::SizeType(utf8.size())); }

    // The first problem of the "words" member decides; later ones are not looked at.
    void wordsProblem(const QString &reason) {
        if (m_wordsError.isEmpty())
            m_wordsError = reason;
    }

    bool container(bool object) {
        if (m_skip) {
            ++m_skip;
            return true;
        }
        switch (m_place) {
        case Place::array:
            if (!object) {
                fail(notAnObject());
                ++m_index;
                m_skip = 1;
                return true;
            }
            startMessage();
            return true;
        case Place::message:
            if (m_field == fWords && !object) {
                m_place = Place::words;
                m_glossIndex = 0;
                m_field = fUnknown;
                return true;
            }
            messageValue(Kind::other); // a container where a field wants a scalar
            m_skip = 1;
            return true;
        case Place::words:
            if (!object) {
                wordsProblem(QStringLiteral("words[%1]: expected an object").arg(m_glossIndex++));
                m_skip = 1;
                return true;
            }
            m_place = Place::gloss;
            m_glossSeen = 0;
            m_glossField = 0;
            m_glossText.reset();
            m_glossGloss.reset();
            return true;
        case Place::gloss:
            if (m_glossField == 1)
                m_glossText.reset();
            else if (m_glossField == 2)
                m_glossGloss.reset();
            m_skip = 1;
            return true;
        }
        return true;
    }

    bool end() {
        if (m_skip) {
            --m_skip;
            return true;
        }
        switch (m_place) {
        case Place::array: // the end of the messages array is the caller's
            return true;
        case Place::message:
            finishMessage();
            m_place = Place::array;
            return true;
        case Place::words:
            m_place = Place::message;
            return true;
        case Place::gloss:
            finishGloss();
            m_place = Place::words;
            return true;
        }
        return true;
    }

    void startMessage() {
        m_place = Place::message;
        m_field = fUnknown;
        m_seen = 0;
        m_hasId = m_hasBotId = m_hasText = false;
        m_role.reset();
        m_createdAt.reset();
        m_source.reset();
        m_id = QString();
        m_botId = QString();
        m_textValue = QString();
        m_language = QString();
        m_words = QList<WordGloss>();
        m_wordsError.clear();
    }

    void finishGloss() {
        const qsizetype index = m_glossIndex++;
        if (!m_wordsError.isEmpty())
            return;
        if (!m_glossText)
            return wordsProblem(QStringLiteral("words[%1]: \"text\" is missing or not a string").arg(index));
        if (!m_glossGloss)
            return wordsProblem(QStringLiteral("words[%1]: \"gloss\" is missing or not a string").arg(index));
        m_words.append(WordGloss{std::move(*m_glossText), std::move(*m_glossGloss)});
    }

    void finishMessage() {
        const qsizetype index = m_index++;
        if (!m_error.isEmpty())
            return; // the document is unreadable already; only its end is still looked for
        auto failHere = [&](const QString &reason) {
            m_error = QStringLiteral("messages[") + QString::number(index) + QStringLiteral("]: ") + reason;
        };
        if (!m_hasBotId)
            return failHere(QStringLiteral("\"botId\" is missing or not a string"));
        if (!m_role)
            return failHere(QStringLiteral("\"role\" is neither \"USER\" nor \"ASSISTANT\""));
        if (!m_hasText)
            return failHere(QStringLiteral("\"text\" is missing or not a string"));
        if (!m_wordsError.isEmpty())
            return failHere(m_wordsError);
        const MessageSource fallbackSource =
            *m_role == MessageRole::user ? MessageSource::user : MessageSource::provider;
        m_out.append(ChatMessage{
            .id = m_hasId ? std::move(m_id) : newID(),
            .botId = std::move(m_botId),
            .role = *m_role,
            .text = std::move(m_textValue),
            .words = std::move(m_words),
            .createdAt = m_createdAt ? *m_createdAt : nowMillis(),
            .source = m_source.value_or(fallbackSource),
            .language = std::move(m_language),
        });
    }

    MessageList &m_out;
    StringInterner &m_strings;
    QString m_error;
    qsizetype m_index = 0; // of the message being read
    bool m_triedInParts = false;
    Place m_place = Place::array;
    int m_skip = 0; // depth inside a value that is skipped
    std::string_view m_text;
    qint64 m_number = 0;

    // The message being read.
    MessageField m_field = fUnknown; // whose value comes next
    unsigned m_seen = 0;             // members met so far
    bool m_hasId = false, m_hasBotId = false, m_hasText = false;
    std::optional<MessageRole> m_role;
    std::optional<qint64> m_createdAt;
    std::optional<MessageSource> m_source;
    QString m_id, m_botId, m_textValue, m_language;
    QList<WordGloss> m_words;
    QString m_wordsError;

    // Scratch space of the reading ahead.
    const char *m_end = nullptr;
    std::string m_unescaped;
    std::vector<WordGloss> m_glosses;

    // The gloss being read.
    qsizetype m_glossIndex = 0;
    unsigned m_glossSeen = 0;
    unsigned m_glossField = 0; // 1 text, 2 gloss, 0 another member
    // Strings are taken during their event: a parser that does not parse in place hands out text
    // that lasts only that long.
    std::optional<QString> m_glossText, m_glossGloss;
};

// Builds the document, handing the first top-level "messages" array to a MessageCollector.
// `Stream` is the parser's input: its read position `src_` is moved past the messages that the
// collector reads ahead; `end` is where the text ends.
template <typename Stream> class StateEvents {
public:
    StateEvents(rapidjson::Document &document, MessageCollector &messages, bool &collected, Stream &stream,
                const char *end)
        : m_document(document), m_messages(messages), m_collected(collected), m_stream(stream), m_end(end) {}

    bool Null() { return m_inMessages ? m_messages.Null() : value(m_document.Null()); }
    bool Bool(bool b) { return m_inMessages ? m_messages.Bool(b) : value(m_document.Bool(b)); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Int64(u); }
    bool Int64(int64_t i) { return m_inMessages ? m_messages.Int64(i) : value(m_document.Int64(i)); }
    bool Uint64(uint64_t u) { return m_inMessages ? m_messages.Uint64(u) : value(m_document.Uint64(u)); }
    bool Double(double d) { return m_inMessages ? m_messages.Double(d) : value(m_document.Double(d)); }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool) { return putNumber(*this, text, length); }
    bool String(const char *text, rapidjson::SizeType length, bool copy) {
        return m_inMessages ? m_messages.String(text, length, copy) : value(m_document.String(text, length, copy));
    }
    bool Key(const char *text, rapidjson::SizeType length, bool copy) {
        if (m_inMessages)
            return m_messages.Key(text, length, copy);
        if (m_depth == 1 && m_topIsObject) {
            const bool isMessages = std::string_view(text, length) == "messages";
            m_messagesNext = isMessages && !m_messagesSeen;
            m_messagesSeen = m_messagesSeen || isMessages;
        }
        return m_document.Key(text, length, copy);
    }
    bool StartObject() {
        if (m_inMessages)
            return m_messages.StartObject();
        if (m_depth == 0)
            m_topIsObject = true;
        m_messagesNext = false;
        ++m_depth;
        return m_document.StartObject();
    }
    bool EndObject(rapidjson::SizeType members) {
        if (m_inMessages) {
            const bool ok = m_messages.EndObject(members);
            if (m_messagesDepth == 0 && m_messages.betweenMessages()) {
                // The parser takes this message's '}' after the event; the messages read ahead
                // are skipped by letting it take the '}' of the last of them instead.
                Q_ASSERT(*m_stream.src_ == '}');
                const char *after = m_stream.src_ + 1;
                const char *resume = m_messages.readAhead(after, m_end);
                if (resume != after)
                    m_stream.src_ = const_cast<decltype(m_stream.src_)>(resume - 1);
            }
            return ok;
        }
        --m_depth;
        return m_document.EndObject(members);
    }
    bool StartArray() {
        if (m_inMessages) {
            ++m_messagesDepth;
            return m_messages.StartArray();
        }
        if (m_messagesNext) {
            m_messagesNext = false;
            m_inMessages = true;
            m_collected = true;
            m_messagesDepth = 0;
            return m_document.StartArray();
        }
        ++m_depth;
        return m_document.StartArray();
    }
    bool EndArray(rapidjson::SizeType elements) {
        if (m_inMessages) {
            if (m_messagesDepth == 0) {
                m_inMessages = false;
                return m_document.EndArray(0); // in the document, the messages are an empty array
            }
            --m_messagesDepth;
            return m_messages.EndArray(elements);
        }
        --m_depth;
        return m_document.EndArray(elements);
    }

private:
    bool value(bool ok) {
        m_messagesNext = false;
        return ok;
    }

    rapidjson::Document &m_document;
    MessageCollector &m_messages;
    bool &m_collected;
    Stream &m_stream;
    const char *const m_end;
    int m_depth = 0;
    bool m_topIsObject = false;
    bool m_messagesSeen = false;
    bool m_messagesNext = false;
    bool m_inMessages = false;
    int m_messagesDepth = 0; // of arrays open inside the messages array
};

} // namespace

struct StateDocument::Messages {
    StringInterner strings;
    MessageList list;
    bool collected = false;
    QString error;
};

StateDocument::StateDocument() : m_messages(std::make_unique<Messages>()) {}
StateDocument::~StateDocument() = default;

namespace {

// One UTF-8 sequence from a lead byte of 0x80 or above, strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF); p moves past it. False when it is not one.
bool stepUtf8Sequence(const unsigned char *&p, const unsigned char *end) {
    const unsigned c = p[0];
    auto continuation = [](unsigned b) { return (b & 0xC0) == 0x80; };
    const std::ptrdiff_t left = end - p;
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || !continuation(p[1]))
            return false;
        p += 2;
        return true;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2]))
            return false;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))
            return false; // overlong, or a surrogate
        p += 3;
        return true;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
            return false;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
            return false; // overlong, or above U+10FFFF
        p += 4;
        return true;
    }
    return false;
}

// Strictly valid UTF-8 without a NUL byte or one of 0x1A..0x1F. Bytes that fail this cannot be
// valid JSON text of this program, and the fast path would not notice those control characters
// inside a string. One pass, 16 plain ASCII bytes at a time.
bool isCleanUtf8(QByteArrayView bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = p + bytes.size();
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi8(0x1A);
    const __m128i span = _mm_set1_epi8(0x1F - 0x1A);
#endif
    while (p < end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            // 0..5 for 0x1A..0x1F as unsigned bytes; bytes from 0x80 up never match.
            const __m128i offset = _mm_sub_epi8(block, low);
            const __m128i stray = _mm_or_si128(_mm_cmpeq_epi8(block, zero),
                                               _mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset));
            if (_mm_movemask_epi8(stray) != 0)
                return false;
            const int high = _mm_movemask_epi8(block);
            if (high == 0) {
                p += 16;
                continue;
            }
            p += __builtin_ctz(unsigned(high)); // the bytes before it are plain ASCII
            if (!stepUtf8Sequence(p, end))
                return false;
            continue;
        }
#endif
        const unsigned c = *p;
        if (c < 0x80) {
            if (c == 0 || c - 0x1Au <= 0x1Fu - 0x1Au)
                return false;
            ++p;
        } else if (!stepUtf8Sequence(p, end)) {
            return false;
        }
    }
    return true;
}

// Parses a state document from `stream`, whose text ends at `end`, with the messages read on the
// way. The text has been checked: strictly valid UTF-8 without stray control bytes.
template <unsigned extraFlags, typename Stream>
bool parseCheckedState(Stream &stream, const char *end, StateDocument &state, QString *error) {
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag | extraFlags;
    StateDocument::Messages &messages = state.messages();
    rapidjson::Reader reader;
    auto generate = [&](rapidjson::Document &target) {
        MessageCollector collector(messages.list, messages.strings);
        StateEvents<Stream> handler(target, collector, messages.collected, stream, end);
        const bool ok = !reader.Parse<flags>(stream, handler).IsError();
        messages.error = collector.error();
        return ok;
    };
    state.document.Populate(generate);
    if (!reader.HasParseError())
        return true;
    messages.list.clear();
    messages.collected = false;
    if (error) {
        *error = QStringLiteral("Invalid JSON at offset %1: %2")
                     .arg(qulonglong(reader.GetErrorOffset()))
                     .arg(QString::fromUtf8(rapidjson::GetParseError_En(reader.GetParseErrorCode())));
    }
    return false;
}

// Bytes that are not strictly valid UTF-8 cannot read; the validating parser says where. Valid
// bytes are parsed without checking their encoding again. A buffer holding a NUL byte or one of
// the control characters 0x1A to 0x1F goes to the validating parser too, which refuses them
// (RapidJSON 1.1's SSE2 string scan, were it ever turned on, would let those control characters
// through).
bool needsValidatingParser(QByteArrayView bytes) {
    return bytes.isEmpty() || !isCleanUtf8(bytes);
}

} // namespace

bool parseStateInPlace(QByteArray &buffer, StateDocument &state, QString *error) {
    if (needsValidatingParser(buffer))
        return parseJson(buffer, state.document, error);
    const qsizetype size = buffer.size();
    buffer.append(paddingBytes, '\0'); // see parseJsonInPlace
    rapidjson::InsituStringStream stream(buffer.data());
    return parseCheckedState<rapidjson::kParseInsituFlag>(stream, buffer.constData() + size, state, error);
}

namespace {

// The same from bytes that stay as they are: the parser copies the few strings it keeps.
bool parseState(QByteArrayView bytes, StateDocument &state, QString *error) {
    if (needsValidatingParser(bytes))
        return parseJson(bytes, state.document, error);
    rapidjson::MemoryStream stream(bytes.data(), size_t(bytes.size()));
    return parseCheckedState<0>(stream, bytes.data() + bytes.size(), state, error);
}

} // namespace

JsonResult<Meaning> readMeaning(const rapidjson::Value &value) {
    using Result = JsonResult<Meaning>;
    if (!value.IsObject())
        return Result::failure(notAnObject());
    static constexpr std::array<std::string_view, 2> keys{"text", "alternatives"};
    const auto [text, alternatives] = collectMembers(value, keys);
    if (!text || !text->IsString())
        return Result::failure(QStringLiteral("\"text\" is missing or not a string"));
    Meaning meaning{jsonString(*text), {}};
    if (alternatives) {
        if (auto list = readStringArray(*alternatives))
            meaning.alternatives = std::move(list).value();
    }
    return meaning;
}

JsonResult<TextSettings> readTextSettings(const rapidjson::Value &value) {
    if (!value.IsObject())
        return JsonResult<TextSettings>::failure(notAnObject());
    const TextSettings defaults;
    return TextSettings{
        .textSize = optionalDouble(value, "textSize").value_or(defaults.textSize),
        .lineSpacing = optionalDouble(value, "lineSpacing").value_or(defaults.lineSpacing),
        .readingSize = optionalDouble(value, "readingSize").value_or(defaults.readingSize),
        .readingGap = optionalDouble(value, "readingGap").value_or(defaults.readingGap),
    };
}

namespace {

// A line for the repository's log: written now, or kept in `warnings` for logStateWarnings().
// Nothing of Qt's logging is touched while lines are kept: its first use builds its registry,
// which reads its rules files through QFile (a QObject, and Qt's per-thread data with it).
void warn(QStringList *warnings, const QString &line) {
    if (warnings)
        warnings->append(line);
    else
        qCWarning(lcRepository, "%s", qUtf8Printable(line));
}

// Contacts are told apart by their id alone: of contacts that share an id only the first is kept.
// Their messages stay as they are; they belong to the contact that is kept.
void dropRepeatedContacts(QList<BotProfile> &bots, QStringList *warnings) {
    QSet<QString> seen;
    seen.reserve(bots.size());
    qsizetype kept = 0;
    for (qsizetype i = 0; i < bots.size(); ++i) {
        if (seen.contains(bots.at(i).id)) {
            warn(warnings,
                 QString::asprintf("The state lists the contact %s more than once; only the first one is kept.",
                                   qUtf8Printable(bots.at(i).id)));
            continue;
        }
        seen.insert(bots.at(i).id);
        if (kept != i)
            bots[kept] = std::move(bots[i]);
        ++kept;
    }
    bots.erase(bots.begin() + kept, bots.end());
}

JsonResult<StoredState> readStoredState(const rapidjson::Value &value, StateDocument::Messages *read,
                                        QStringList *warnings) {
    using Result = JsonResult<StoredState>;
    if (!value.IsObject())
        return Result::failure(QStringLiteral("the document is not a JSON object"));
    StoredState state;
    if (const auto *profile = jsonMember(value, "profile")) {
        auto read = readUserProfile(*profile);
        if (!read)
            return read.failureAs<StoredState>(QStringLiteral("profile"));
        state.profile = std::move(read).value();
    }
    auto bots = readListMember<BotProfile>(value, "bots", readBotProfile);
    if (!bots)
        return bots.failureAs<StoredState>(QString());
    state.bots = std::move(bots).value();
    dropRepeatedContacts(state.bots, warnings);
    if (read && read->collected) {
        if (!read->error.isEmpty())
            return Result::failure(read->error);
        state.messages = std::move(read->list);
    } else {
        StringInterner strings;
        auto messages = readListMember<ChatMessage>(value, "messages", [&strings](const rapidjson::Value &item) {
            return readChatMessage(item, strings);
        });
        if (!messages)
            return messages.failureAs<StoredState>(QString());
        state.messages = std::move(messages).value();
    }

    // Damage below this line is repaired by the field's default.
    if (const auto *marks = jsonMember(value, "lastReadAt")) {
        if (auto map = readInt64Map(*marks))
            state.lastReadAt = std::move(map).value();
    }
    if (const auto *nudges = jsonMember(value, "nextNudgeAt")) {
        if (auto map = readInt64Map(*nudges))
            state.nextNudgeAt = std::move(map).value();
    }
    state.botsCanStartConversations = optionalBool(value, "botsCanStartConversations").value_or(false);
    state.notificationsEnabled = optionalBool(value, "notificationsEnabled").value_or(true);
    state.wordTranslations = optionalBool(value, "wordTranslations").value_or(true);
    state.theme = optionalEnum<ThemeChoice>(value, "theme").value_or(ThemeChoice::system);
    if (const auto *cache = jsonMember(value, "translationCache")) {
        if (auto map = readMeaningMap(*cache))
            state.translationCache = std::move(map).value();
    }
    if (const auto *settings = jsonMember(value, "textSettings")) {
        if (auto read = readTextSettings(*settings))
            state.textSettings = read.value();
    }
    state.speechLanguage = optionalString(value, "speechLanguage").value_or(QString());
    return state;
}

} // namespace

JsonResult<StoredState> readStoredState(const rapidjson::Value &value) {
    return readStoredState(value, nullptr, nullptr);
}

JsonResult<StoredState> readStoredState(StateDocument &state, QStringList *warnings) {
    return readStoredState(state.document, &state.messages(), warnings);
}

void logStateWarnings(const QStringList &warnings) {
    for (const QString &line : warnings)
        warn(nullptr, line);
}

JsonResult<StoredState> decodeStoredState(QByteArrayView bytes) {
    StateDocument state;
    QString error;
    if (!parseState(bytes, state, &error))
        return JsonResult<StoredState>::failure(error);
    return readStoredState(state);
}

// ---------------------------------------------------------------------------------------------
// Writing

JsonWriter::JsonWriter() : Base(buffer) {}

JsonWriter::JsonWriter(size_t expectedBytes) : Base(buffer) {
    buffer.Reserve(expectedBytes);
}

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// Appends one character (below U+0080) as JSON requires it inside a string.
inline char *putAscii(char *out, char16_t c) {
    if (c >= 0x20 && c != u'"' && c != u'\\') {
        *out++ = char(c);
        return out;
    }
    *out++ = '\\';
    switch (c) {
    case u'"':
        *out++ = '"';
        break;
    case u'\\':
        *out++ = '\\';
        break;
    case u'\b':
        *out++ = 'b';
        break;
    case u'\f':
        *out++ = 'f';
        break;
    case u'\n':
        *out++ = 'n';
        break;
    case u'\r':
        *out++ = 'r';
        break;
    case u'\t':
        *out++ = 't';
        break;
    default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = hexDigits[(c >> 4) & 0xF];
        *out++ = hexDigits[c & 0xF];
    }
    return out;
}

} // namespace

namespace {

// Appends a string in quotes, escaped, as UTF-8, straight to the output.
void appendEscaped(rapidjson::StringBuffer &output, const char16_t *p, const char16_t *end) {
    // At most six bytes per UTF-16 unit (a control character as \u00XX), plus the quotes.
    const std::size_t reserved = std::size_t(end - p) * 6 + 2;
    char *const start = output.Push(reserved);
    char *out = start;
    *out++ = '"';
    while (p < end) {
        char32_t c = *p++;
        if (c < 0x80) {
            out = putAscii(out, char16_t(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
            else
                c = 0xFFFD; // an unpaired surrogate has no UTF-8 form
        }
        if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *out++ = char(0xE0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
        } else {
            *out++ = char(0xF0 | (c >> 18));
            *out++ = char(0x80 | ((c >> 12) & 0x3F));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
        }
        *out++ = char(0x80 | (c & 0x3F));
    }
    *out++ = '"';
    output.Pop(reserved - std::size_t(out - start));
}

} // namespace

bool JsonWriter::writeEscaped(const char16_t *p, const char16_t *end) {
    Prefix(rapidjson::kStringType);
    appendEscaped(buffer, p, end);
    return EndValue(true);
}

bool JsonWriter::String(QStringView text) {
    return writeEscaped(text.utf16(), text.utf16() + text.size());
}

bool JsonWriter::String(std::string_view utf8) {
    Prefix(rapidjson::kStringType);
    const std::size_t reserved = utf8.size() * 6 + 2;
    char *const start = buffer.Push(reserved);
    char *out = start;
    *out++ = '"';
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x80)
            *out++ = char(c); // UTF-8 bytes above ASCII need no escape
        else
            out = putAscii(out, char16_t(c));
    }
    *out++ = '"';
    buffer.Pop(reserved - std::size_t(out - start));
    return EndValue(true);
}

bool JsonWriter::Key(QStringView key) {
    return String(key);
}

bool JsonWriter::Double(double value) {
    if (!std::isfinite(value))
        return Base::Null();
    return Base::Double(value);
}

QByteArray JsonWriter::bytes() const {
    return QByteArray(buffer.GetString(), qsizetype(buffer.GetSize()));
}

bool codePointLess(QStringView a, QStringView b) {
    // UTF-16 order equals code point order except that surrogates (code points above U+FFFF)
    // sort before U+E000..U+FFFF; lift the surrogates above them for the comparison.
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x == y)
            continue;
        auto rank = [](char16_t c) -> quint32 { return (c >= 0xD800 && c <= 0xDFFF) ? c + 0x10000u : c; };
        return rank(x) < rank(y);
    }
    return a.size() < b.size();
}

namespace {

// The keys of a map in code point order. QMap already holds them in UTF-16 order, which is the
// same unless a key holds a character at or above U+E000 (rare), so only then is it sorted again.
template <typename V>
QList<typename QMap<QString, V>::const_iterator> orderedEntries(const QMap<QString, V> &map) {
    QList<typename QMap<QString, V>::const_iterator> entries;
    entries.reserve(map.size());
    bool needsSort = false;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        entries.append(it);
        if (!needsSort) {
            for (QChar c : it.key()) {
                if (c.unicode() >= 0xD800) {
                    needsSort = true;
                    break;
                }
            }
        }
    }
    if (needsSort) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto &x, const auto &y) { return codePointLess(x.key(), y.key()); });
    }
    return entries;
}

} // namespace

void writeJson(JsonWriter &writer, const QString &value) {
    writer.String(QStringView(value));
}

void writeJson(JsonWriter &writer, const QStringList &value) {
    writer.StartArray();
    for (const QString &item : value)
        writer.String(QStringView(item));
    writer.EndArray();
}

void writeJson(JsonWriter &writer, const QMap<QString, qint64> &map) {
    writer.StartObject();
    for (const auto &it : orderedEntries(map)) {
        writer.Key(QStringView(it.key()));
        writer.Int64(it.value());
    }
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const QMap<QString, Meaning> &map) {
    writer.StartObject();
    for (const auto &it : orderedEntries(map)) {
        writer.Key(QStringView(it.key()));
        writeJson(writer, it.value());
    }
    writer.EndObject();
}

// The record writers below write their keys in ascending order.

void writeJson(JsonWriter &writer, const LanguageSettings &value) {
    writer.StartObject();
    writer.Key("language");
    writer.String(QStringView(value.language));
    writer.Key("level");
    writeJson(writer, value.level);
    writer.Key("replyLength");
    writeJson(writer, value.replyLength);
    writer.Key("showsRomanization");
    writer.Bool(value.showsRomanization);
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const UserProfile &value) {
    writer.StartObject();
    writer.Key("about");
    writer.String(QStringView(value.about));
    writer.Key("ageGroup");
    writeJson(writer, value.ageGroup);
    writer.Key("displayName");
    writer.String(QStringView(value.displayName));
    writer.Key("interests");
    writeJson(writer, value.interests);
    writer.Key("languages");
    writeJson(writer, value.languages);
    writer.Key("nativeLanguage");
    writer.String(QStringView(value.nativeLanguage));
    writer.Key("progressiveDifficulty");
    writer.Bool(value.progressiveDifficulty);
    writer.Key("setupCompleted");
    writer.Bool(value.setupCompleted);
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const BotProfile &value) {
    writer.StartObject();
    writer.Key("accent");
    writer.String(QStringView(value.accent));
    writer.Key("conversationStyle");
    writeJson(writer, value.conversationStyle);
    writer.Key("displayName");
    writer.String(QStringView(value.displayName));
    writer.Key("id");
    writer.String(QStringView(value.id));
    writer.Key("isEnabled");
    writer.Bool(value.isEnabled);
    writer.Key("memories");
    writeJson(writer, value.memories);
    writer.Key("notes");
    writer.String(QStringView(value.notes));
    writer.Key("personaAge");
    writeJson(writer, value.personaAge);
    writer.Key("personaGender");
    writeJson(writer, value.personaGender);
    writer.Key("personality");
    writer.String(QStringView(value.personality));
    writer.Key("speaking");
    writer.String(QStringView(value.speaking));
    if (value.speakingLevel) {
        writer.Key("speakingLevel");
        writeJson(writer, *value.speakingLevel);
    }
    writer.Key("styleNote");
    writer.String(QStringView(value.styleNote));
    writer.Key("targetLanguage");
    writer.String(QStringView(value.targetLanguage));
    writer.Key("topic");
    writer.String(QStringView(value.topic));
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const WordGloss &value) {
    writer.StartObject();
    writer.Key("gloss");
    writer.String(QStringView(value.gloss));
    writer.Key("text");
    writer.String(QStringView(value.text));
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const ChatMessage &value) {
    writer.StartObject();
    writer.Key("botId");
    writer.String(QStringView(value.botId));
    writer.Key("createdAt");
    writer.Int64(value.createdAt);
    writer.Key("id");
    writer.String(QStringView(value.id));
    writer.Key("language");
    writer.String(QStringView(value.language));
    writer.Key("role");
    writeJson(writer, value.role);
    writer.Key("source");
    writeJson(writer, value.source);
    writer.Key("text");
    writer.String(QStringView(value.text));
    writer.Key("words");
    writeJson(writer, value.words);
    writer.EndObject();
}

namespace {

void appendRaw(rapidjson::StringBuffer &output, std::string_view bytes) {
    std::memcpy(output.Push(bytes.size()), bytes.data(), bytes.size());
}

void appendString(rapidjson::StringBuffer &output, const QString &text) {
    const QStringView view(text);
    appendEscaped(output, view.utf16(), view.utf16() + view.size());
}

// An enum's raw value in quotes; raw values need no escapes.
template <typename E> void appendEnum(rapidjson::StringBuffer &output, E value) {
    const std::string_view raw = JsonDetail::enumRawUtf8(value);
    char *out = output.Push(raw.size() + 2);
    *out++ = '"';
    std::memcpy(out, raw.data(), raw.size());
    out[raw.size()] = '"';
}

// One message, byte for byte as the general writer writes it, without its per-value bookkeeping.
void appendMessage(rapidjson::StringBuffer &output, const ChatMessage &message) {
    appendRaw(output, "{\"botId\":");
    appendString(output, message.botId);
    appendRaw(output, ",\"createdAt\":");
    char *digits = output.Push(21);
    const char *digitsEnd = rapidjson::internal::i64toa(message.createdAt, digits);
    output.Pop(21 - std::size_t(digitsEnd - digits));
    appendRaw(output, ",\"id\":");
    appendString(output, message.id);
    appendRaw(output, ",\"language\":");
    appendString(output, message.language);
    appendRaw(output, ",\"role\":");
    appendEnum(output, message.role);
    appendRaw(output, ",\"source\":");
    appendEnum(output, message.source);
    appendRaw(output, ",\"text\":");
    appendString(output, message.text);
    appendRaw(output, ",\"words\":[");
    bool first = true;
    for (const WordGloss &word : message.words) {
        appendRaw(output, first ? std::string_view("{\"gloss\":") : std::string_view(",{\"gloss\":"));
        first = false;
        appendString(output, word.gloss);
        appendRaw(output, ",\"text\":");
        appendString(output, word.text);
        *output.Push(1) = '}';
    }
    appendRaw(output, "]}");
}

} // namespace

void JsonWriter::messageArray(const MessageList &messages) {
    Prefix(rapidjson::kArrayType);
    *buffer.Push(1) = '[';
    bool first = true;
    for (const ChatMessage &message : messages) {
        if (!first)
            *buffer.Push(1) = ',';
        first = false;
        appendMessage(buffer, message);
    }
    *buffer.Push(1) = ']';
    EndValue(true);
}

void writeJson(JsonWriter &writer, const MessageList &messages) {
    writer.messageArray(messages);
}

void writeJson(JsonWriter &writer, const Meaning &value) {
    writer.StartObject();
    writer.Key("alternatives");
    writeJson(writer, value.alternatives);
    writer.Key("text");
    writer.String(QStringView(value.text));
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const TextSettings &value) {
    writer.StartObject();
    writer.Key("lineSpacing");
    writer.Double(value.lineSpacing);
    writer.Key("readingGap");
    writer.Double(value.readingGap);
    writer.Key("readingSize");
    writer.Double(value.readingSize);
    writer.Key("textSize");
    writer.Double(value.textSize);
    writer.EndObject();
}

void writeJson(JsonWriter &writer, const StoredState &value) {
    writer.StartObject();
    writer.Key("bots");
    writeJson(writer, value.bots);
    writer.Key("botsCanStartConversations");
    writer.Bool(value.botsCanStartConversations);
    writer.Key("lastReadAt");
    writeJson(writer, value.lastReadAt);
    writer.Key("messages");
    writeJson(writer, value.messages);
    writer.Key("nextNudgeAt");
    writeJson(writer, value.nextNudgeAt);
    writer.Key("notificationsEnabled");
    writer.Bool(value.notificationsEnabled);
    writer.Key("profile");
    writeJson(writer, value.profile);
    writer.Key("speechLanguage");
    writer.String(QStringView(value.speechLanguage));
    writer.Key("textSettings");
    writeJson(writer, value.textSettings);
    writer.Key("theme");
    writeJson(writer, value.theme);
    writer.Key("translationCache");
    writeJson(writer, value.translationCache);
    writer.Key("wordTranslations");
    writer.Bool(value.wordTranslations);
    writer.EndObject();
}

QByteArray encodeStoredState(const StoredState &state) {
    // About 300 bytes per message is typical; reserving avoids most regrowth of the buffer.
    JsonWriter writer(size_t(state.messages.size()) * 320 + 4096);
    writeJson(writer, state);
    return writer.bytes();
}
