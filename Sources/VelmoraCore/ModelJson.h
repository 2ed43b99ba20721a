// The JSON form of the model records and of the whole state document.
//
// Writing: `JsonWriter` is a compact RapidJSON writer into memory that also takes Qt strings.
// Every `writeJson` overload below writes the keys of each object in ascending order of their
// Unicode code points (record fields and map keys alike), so the compact output of one value is
// always the same bytes: suitable for fingerprints without further sorting. Every key is written,
// except an absent optional value, which is left out. A double that is not finite is written as
// null, which reads back as the field's default, so a document is always valid JSON.
//
// Reading: each `read*` function takes a parsed RapidJSON value and returns a `JsonResult`,
// which either holds the value or says why it is unreadable. Optional keys that are missing, null
// or of the wrong type take their defaults; a list or nested record that is present but cannot be
// read makes the enclosing record unreadable. Unknown keys are ignored. 64-bit integers are exact.
#pragma once

#include "Models.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringList>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Results

template <typename T> class JsonResult {
public:
    JsonResult(T value) : m_value(std::move(value)) {} // NOLINT: implicit on purpose
    static JsonResult failure(QString reason) {
        JsonResult result;
        result.m_error = std::move(reason);
        return result;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const T &operator*() const & { return *m_value; }
    const T *operator->() const { return &*m_value; }
    // Why the value could not be read; empty when it was read.
    const QString &error() const { return m_error; }

    // The same failure with a location in front: "messages[3]: ...".
    template <typename U> JsonResult<U> failureAs(const QString &where) const {
        return JsonResult<U>::failure(where.isEmpty() ? m_error : where + QStringLiteral(": ") + m_error);
    }

private:
    JsonResult() = default;
    std::optional<T> m_value;
    QString m_error;
};

// ---------------------------------------------------------------------------------------------
// Parsing and reading building blocks

// Parses bytes strictly: valid UTF-8 only, exact numbers, no limit of nesting depth from the
// call stack, nothing after the value. Returns false and sets *error (when given) on failure.
bool parseJson(QByteArrayView bytes, rapidjson::Document &document, QString *error = nullptr);
// The same, faster for large documents: parses a private copy in place, so the document's strings
// point into `buffer`, which must outlive the document.
bool parseJsonInPlace(QByteArrayView bytes, QByteArray &buffer, rapidjson::Document &document,
                      QString *error = nullptr);
// Parses `buffer` itself in place (its bytes are changed, and three NUL bytes are appended); it
// must outlive the document.
bool parseJsonInPlace(QByteArray &buffer, rapidjson::Document &document, QString *error = nullptr);

// A string value as a QString (the value must be a string).
QString jsonString(const rapidjson::Value &value);

// The member of an object with that name, or null when it is missing or JSON null
// (the value must be an object).
const rapidjson::Value *jsonMember(const rapidjson::Value &object, std::string_view key);

// A JSON integer (or a number with no fraction that is exact as a double) in 64-bit range.
std::optional<qint64> jsonInt64(const rapidjson::Value &value);

// Tolerant members: the value when the member is present and of the right type, else none.
std::optional<QString> optionalString(const rapidjson::Value &object, std::string_view key);
std::optional<bool> optionalBool(const rapidjson::Value &object, std::string_view key);
std::optional<qint64> optionalInt64(const rapidjson::Value &object, std::string_view key);
std::optional<double> optionalDouble(const rapidjson::Value &object, std::string_view key);
namespace JsonDetail {
// The raw value of an enum as UTF-8, and the case of a UTF-8 raw value (exact comparison);
// defined for the nine enums of Models.h. Neither allocates.
template <typename E> std::string_view enumRawUtf8(E value);
template <typename E> std::optional<E> enumFromUtf8(std::string_view raw);
} // namespace JsonDetail

// The case whose raw value a JSON string holds; none for any other value or a null pointer.
template <typename E> std::optional<E> jsonEnum(const rapidjson::Value *value) {
    if (!value || !value->IsString())
        return std::nullopt;
    return JsonDetail::enumFromUtf8<E>(std::string_view(value->GetString(), value->GetStringLength()));
}
template <typename E> std::optional<E> optionalEnum(const rapidjson::Value &object, std::string_view key) {
    return jsonEnum<E>(jsonMember(object, key));
}

// Reads one enum value on its own: a JSON string equal to a raw value.
template <typename E> JsonResult<E> readEnum(const rapidjson::Value &value) {
    if (!value.IsString())
        return JsonResult<E>::failure(QStringLiteral("expected a string"));
    if (auto parsed = jsonEnum<E>(&value))
        return *parsed;
    return JsonResult<E>::failure(QStringLiteral("\"") + jsonString(value) +
                                  QStringLiteral("\" is not a known value"));
}

JsonResult<QStringList> readStringArray(const rapidjson::Value &value);
// An object whose every member is an integer; fails on the first other value.
JsonResult<QMap<QString, qint64>> readInt64Map(const rapidjson::Value &value);
// An object whose every member is a meaning object; fails on the first unreadable one.
JsonResult<QMap<QString, Meaning>> readMeaningMap(const rapidjson::Value &value);

// ---------------------------------------------------------------------------------------------
// Record readers

JsonResult<LanguageSettings> readLanguageSettings(const rapidjson::Value &value);
JsonResult<UserProfile> readUserProfile(const rapidjson::Value &value);
JsonResult<BotProfile> readBotProfile(const rapidjson::Value &value);
JsonResult<WordGloss> readWordGloss(const rapidjson::Value &value);
JsonResult<ChatMessage> readChatMessage(const rapidjson::Value &value);
JsonResult<Meaning> readMeaning(const rapidjson::Value &value);
JsonResult<TextSettings> readTextSettings(const rapidjson::Value &value);
JsonResult<StoredState> readStoredState(const rapidjson::Value &value);

// A parsed state document whose messages were read into records while parsing (the document
// holds an empty array in their place). Made by parseStateInPlace, read by readStoredState.
class StateDocument {
public:
    StateDocument();
    ~StateDocument();
    StateDocument(const StateDocument &) = delete;
    StateDocument &operator=(const StateDocument &) = delete;

    rapidjson::Document document;
    // The messages read while parsing (private to the reader).
    struct Messages;
    Messages &messages() { return *m_messages; }

private:
    std::unique_ptr<Messages> m_messages;
};

// Parses a state document in `buffer` itself (as parseJsonInPlace does), reading its messages on
// the way; the same bytes parse or fail as with parseJson.
bool parseStateInPlace(QByteArray &buffer, StateDocument &state, QString *error = nullptr);
// Reads a parsed state document, as readStoredState(document) would read it; once only.
// What reading has to say (a contact listed twice) goes to the repository's log at once, or, when
// `warnings` is given, into that list for logStateWarnings(): a thread that must leave Qt alone
// (the start-up's read-ahead, before the application object exists) keeps its lines that way,
// for whoever takes its reading to log.
JsonResult<StoredState> readStoredState(StateDocument &state, QStringList *warnings = nullptr);
// Logs lines that reading a state kept, as it would have logged them itself.
void logStateWarnings(const QStringList &warnings);

// Parses and reads a whole state document.
JsonResult<StoredState> decodeStoredState(QByteArrayView bytes);

// ---------------------------------------------------------------------------------------------
// Writing

namespace JsonDetail {
struct WriterBuffer {
    rapidjson::StringBuffer buffer;
};
} // namespace JsonDetail

// A compact JSON writer into memory. It is a RapidJSON writer (code written against
// rapidjson::Writer's interface, such as a template `writeJson(Writer &)`, takes it as it is) and
// adds overloads for Qt strings, which it converts to UTF-8 without a temporary (an unpaired
// surrogate becomes U+FFFD).
class JsonWriter : private JsonDetail::WriterBuffer, public rapidjson::Writer<rapidjson::StringBuffer> {
public:
    using Base = rapidjson::Writer<rapidjson::StringBuffer>;
    JsonWriter();
    explicit JsonWriter(size_t expectedBytes);

    // Strings and keys go out as one raw piece each, escaped and converted in a single pass.
    using Base::String;
    bool String(QStringView text);
    bool String(std::string_view utf8);
    bool Key(QStringView key);
    bool Key(std::string_view utf8) { return String(utf8); }
    bool Key(const char *utf8) { return String(std::string_view(utf8)); }
    bool Key(const char *utf8, rapidjson::SizeType length, bool = false) {
        return String(std::string_view(utf8, length));
    }
    // A finite number as itself, anything else as null.
    bool Double(double value);

    // A whole list of messages as one array value, written straight to the output.
    void messageArray(const MessageList &messages);

    // The bytes written so far.
    QByteArray bytes() const;
    std::string_view view() const { return {buffer.GetString(), buffer.GetSize()}; }

private:
    bool writeEscaped(const char16_t *begin, const char16_t *end);
};
// Messages are many: their list is written by JsonWriter::messageArray.
void writeJson(JsonWriter &writer, const MessageList &messages);

template <typename E>
requires std::is_enum_v<E>
void writeJson(JsonWriter &writer, E value) {
    writer.String(JsonDetail::enumRawUtf8(value));
}
void writeJson(JsonWriter &writer, const QString &value);
void writeJson(JsonWriter &writer, const QStringList &value);
// Map keys in ascending order of their code points.
void writeJson(JsonWriter &writer, const QMap<QString, qint64> &map);
void writeJson(JsonWriter &writer, const QMap<QString, Meaning> &map);
void writeJson(JsonWriter &writer, const LanguageSettings &value);
void writeJson(JsonWriter &writer, const UserProfile &value);
void writeJson(JsonWriter &writer, const BotProfile &value);
void writeJson(JsonWriter &writer, const WordGloss &value);
void writeJson(JsonWriter &writer, const ChatMessage &value);
void writeJson(JsonWriter &writer, const Meaning &value);
void writeJson(JsonWriter &writer, const TextSettings &value);
void writeJson(JsonWriter &writer, const StoredState &value);

template <typename T> void writeJson(JsonWriter &writer, const QList<T> &list) {
    writer.StartArray();
    for (const T &item : list)
        writeJson(writer, item);
    writer.EndArray();
}

// The compact JSON bytes of one value.
template <typename T> QByteArray toJsonBytes(const T &value) {
    JsonWriter writer;
    writeJson(writer, value);
    return writer.bytes();
}

// The compact JSON bytes of a whole state document.
QByteArray encodeStoredState(const StoredState &state);

// Orders strings by their Unicode code points (UTF-16 order differs for characters above the
// surrogate range), the order in which object keys are written.
bool codePointLess(QStringView a, QStringView b);
