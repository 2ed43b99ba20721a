// A small reader for JSON5 (https://json5.org), the superset of JSON that models like to write:
// comments, trailing commas, unquoted keys, single-quoted strings, hexadecimal numbers, numbers
// with a leading or trailing dot or a plus sign, Infinity and NaN, and line continuations in strings.
//
// Rules of this reader:
// - Booleans stay booleans; they are never read as numbers.
// - A key that appears twice in one object: the later value replaces the earlier one (the last
//   one wins, as in JavaScript); the member keeps the position of its first appearance.
// - Arrays and objects may be nested at most `Json5::maxDepth` levels deep; deeper input is an
//   error. The reader never recurses, so no input can exhaust the stack.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

class Json5Value {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Json5Value() = default;
    static Json5Value fromBool(bool value);
    static Json5Value fromNumber(double value);
    static Json5Value fromInteger(qint64 value);
    static Json5Value fromString(QString value);
    static Json5Value array();
    static Json5Value object();

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isBool() const { return m_type == Type::Bool; }
    bool isNumber() const { return m_type == Type::Number; }
    bool isString() const { return m_type == Type::String; }
    bool isArray() const { return m_type == Type::Array; }
    bool isObject() const { return m_type == Type::Object; }

    // The value as the given kind; a default (false, 0, empty) for a value of another kind.
    bool toBool() const { return m_type == Type::Bool && m_bool; }
    double toDouble() const { return m_type == Type::Number ? m_number : 0.0; }
    QString toString() const { return m_type == Type::String ? m_string : QString(); }

    // A number as text: whole numbers without a fraction ("5", "-12"), others in the shortest
    // form that reads back to the same value ("2.5", "1e+21", "inf", "nan").
    QString numberText() const;

    // Arrays: the elements in order.
    const std::vector<Json5Value> &items() const { return m_items; }
    void append(Json5Value value);

    // Objects: the keys in the order of their first appearance, and the value of a key
    // (nullptr when the key is absent).
    const QStringList &keys() const { return m_keys; }
    const Json5Value *value(QStringView key) const;
    // Sets a member; an existing key keeps its position and takes the new value.
    void insert(const QString &key, Json5Value value);

    // Number of elements of an array or members of an object.
    qsizetype size() const;

    friend bool operator==(const Json5Value &a, const Json5Value &b);

private:
    friend class Json5Reader;

    Type m_type = Type::Null;
    bool m_bool = false;
    bool m_isInteger = false;
    double m_number = 0.0;
    qint64 m_integer = 0;
    QString m_string;
    std::vector<Json5Value> m_items; // array elements, or object values parallel to m_keys
    QStringList m_keys;
};

namespace Json5 {

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr int maxDepth = 512;

struct Error {
    QString message;
    qsizetype offset = 0; // in UTF-16 code units of the input
};

// Reads one JSON5 value that fills the whole text (white space and comments around it allowed).
std::optional<Json5Value> parse(QStringView text, Error *error = nullptr);
// The same for UTF-8 bytes; bytes that are not valid UTF-8 are an error.
std::optional<Json5Value> parseUtf8(QByteArrayView utf8, Error *error = nullptr);

} // namespace Json5
