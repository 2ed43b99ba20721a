/*
 * Parses JSON5 text into a tree of Json5Value. A Json5Value is a tagged value: a number written as
 * an integer keeps an exact qint64 beside its double, and an object keeps its keys in a list
 * parallel to its items, so member order is kept. Json5Reader goes through the text once, holding
 * open containers on an explicit stack instead of recursing, so nesting is capped at
 * Json5::maxDepth. Helper readers move m_pos forward over strings, numbers, keys and literals.
 * Only the first error's message and offset are kept. parse returns none with that error, and
 * parseUtf8 refuses invalid UTF-8 before parsing starts.
 */
#include "Json5.h"

#include <QChar>
#include <QHash>
#include <QLocale>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

// ---- Json5Value ----

Json5Value Json5Value::fromBool(bool value) {
    Json5Value v;
    v.m_type = Type::Bool;
    v.m_bool = value;
    return v;
}

Json5Value Json5Value::fromNumber(double value) {
    Json5Value v;
    v.m_type = Type::Number;
    v.m_number = value;
    return v;
}

// Keeps the exact integer as well as its double, so numberText and == can use the exact value for
// numbers beyond 2^53.
Json5Value Json5Value::fromInteger(qint64 value) {
    Json5Value v;
    v.m_type = Type::Number;
    v.m_number = double(value);
    v.m_integer = value;
    v.m_isInteger = true;
    return v;
}

Json5Value Json5Value::fromString(QString value) {
    Json5Value v;
    v.m_type = Type::String;
    v.m_string = std::move(value);
    return v;
}

Json5Value Json5Value::array() {
    Json5Value v;
    v.m_type = Type::Array;
    return v;
}

Json5Value Json5Value::object() {
    Json5Value v;
    v.m_type = Type::Object;
    return v;
}

// Integers print exactly. A whole double below 2^53 prints with no exponent, so 1e15 read as a
// double gives "1000000000000000" and not "1e+15". Anything else, infinities and NaN included,
// uses the shortest 'g' form.
QString Json5Value::numberText() const {
    if (m_type != Type::Number)
        return {};
    if (m_isInteger)
        return QString::number(m_integer);
    // Whole numbers within the exactly representable range print without a fraction.
    if (std::isfinite(m_number) && std::trunc(m_number) == m_number &&
        std::fabs(m_number) < 9.007199254740992e15)
        return QString::number(qint64(m_number));
    return QString::number(m_number, 'g', QLocale::FloatingPointShortest);
}

// Ignored on anything but an array.
void Json5Value::append(Json5Value value) {
    if (m_type == Type::Array)
        m_items.push_back(std::move(value));
}

// A linear search over the keys; the index found is also the item's index. The pointer points into
// m_items, so a later append or insert can make it invalid.
const Json5Value *Json5Value::value(QStringView key) const {
    if (m_type != Type::Object)
        return nullptr;
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        if (m_keys.at(i) == key)
            return &m_items[size_t(i)];
    }
    return nullptr;
}

// An existing key is replaced in its first position; on anything but an object this does nothing.
void Json5Value::insert(const QString &key, Json5Value value) {
    if (m_type != Type::Object)
        return;
    const qsizetype at = m_keys.indexOf(key);
    if (at >= 0) {
        m_items[size_t(at)] = std::move(value);
        return;
    }
    m_keys.append(key);
    m_items.push_back(std::move(value));
}

qsizetype Json5Value::size() const {
    return (m_type == Type::Array || m_type == Type::Object) ? qsizetype(m_items.size()) : 0;
}

// Two numbers that both came from integers compare exactly; any other pair compares as doubles, so
// 1 equals 1.0 and NaN never equals itself. Objects are equal when they have the same number of
// keys and each key's value matches, in any order.
bool operator==(const Json5Value &a, const Json5Value &b) {
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
    case Json5Value::Type::Null:
        return true;
    case Json5Value::Type::Bool:
        return a.m_bool == b.m_bool;
    case Json5Value::Type::Number:
        if (a.m_isInteger && b.m_isInteger)
            return a.m_integer == b.m_integer;
        return a.m_number == b.m_number;
    case Json5Value::Type::String:
        return a.m_string == b.m_string;
    case Json5Value::Type::Array:
        return a.m_items == b.m_items;
    case Json5Value::Type::Object: {
        if (a.m_keys.size() != b.m_keys.size())
            return false;
        for (qsizetype i = 0; i < a.m_keys.size(); ++i) {
            const Json5Value *other = b.value(a.m_keys.at(i));
            if (!other || !(*other == a.m_items[size_t(i)]))
                return false;
        }
        return true;
    }
    }
    return false;
}

// ---- Reader ----

namespace {

// Above every Unicode code point (at most 0x10FFFF), so it matches no real character; the category
// checks below test that bound before calling QChar::category.
constexpr char32_t endOfInput = 0xFFFFFFFF;

bool isLineTerminator(char32_t c) {
    return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029;
}

// Tab, vertical tab, form feed, space, no-break space, the byte order mark and every Zs space
// separator.
bool isWhiteSpace(char32_t c) {
    if (c == 0x09 || c == 0x0B || c == 0x0C || c == 0x20 || c == 0xA0 || c == 0xFEFF)
        return true;
    return c <= 0x10FFFF && QChar::category(c) == QChar::Separator_Space;
}

bool isIdentifierStart(char32_t c) {
    if (c == U'$' || c == U'_')
        return true;
    if (c > 0x10FFFF)
        return false;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_Letter:
        return true;
    default:
        return false;
    }
}

// On top of the start characters: ZWNJ, ZWJ, combining marks, decimal digits and connector
// punctuation such as "_".
bool isIdentifierPart(char32_t c) {
    if (isIdentifierStart(c) || c == 0x200C || c == 0x200D)
        return true;
    if (c > 0x10FFFF)
        return false;
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Number_DecimalDigit:
    case QChar::Punctuation_Connector:
        return true;
    default:
        return false;
    }
}

int hexDigit(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return int(c - U'0');
    if (c >= U'a' && c <= U'f')
        return int(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return int(c - U'A') + 10;
    return -1;
}

bool isDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

} // namespace

// Use each reader for one run; m_pos counts UTF-16 units of m_text.
class Json5Reader {
public:
    explicit Json5Reader(QStringView text) : m_text(text) {}

    std::optional<Json5Value> run(Json5::Error *error);

private:
    // An open array or object waiting for its next element.
    struct Frame {
        Json5Value container;
        QString key;                  // objects: the key of the member being read
        QHash<QString, size_t> where; // objects: the position of each key read so far
    };

    // Joins a surrogate pair into one code point of length 2; a lone surrogate comes back as
    // itself with length 1. At the end it gives endOfInput with length 0, so next() stays put.
    char32_t peek(qsizetype *length = nullptr) const {
        if (m_pos >= m_text.size()) {
            if (length)
                *length = 0;
            return endOfInput;
        }
        const QChar c = m_text[m_pos];
        if (c.isHighSurrogate() && m_pos + 1 < m_text.size() && m_text[m_pos + 1].isLowSurrogate()) {
            if (length)
                *length = 2;
            return QChar::surrogateToUcs4(c, m_text[m_pos + 1]);
        }
        if (length)
            *length = 1;
        return c.unicode();
    }
    char32_t next() {
        qsizetype length = 0;
        const char32_t c = peek(&length);
        m_pos += length;
        return c;
    }
    // Only the first failure is recorded; later calls just return false. The offset is m_pos at
    // that moment, which is why callers move m_pos back before failing.
    bool fail(const QString &message) {
        if (m_error.message.isEmpty()) {
            m_error.message = message;
            m_error.offset = m_pos;
        }
        return false;
    }
    bool unexpected() {
        if (m_pos >= m_text.size())
            return fail(QStringLiteral("Unexpected end of input"));
        return fail(QStringLiteral("Unexpected character"));
    }

    bool skipSpaceAndComments();
    bool readScalar(Json5Value *out);
    bool readString(QString *out);
    bool readEscape(QString *out);
    bool readNumber(Json5Value *out);
    bool readIdentifier(QString *out);
    bool readKey(QString *out);
    bool readWord(QStringView word);

    QStringView m_text;
    qsizetype m_pos = 0;
    Json5::Error m_error;
};

bool Json5Reader::skipSpaceAndComments() {
    for (;;) {
        const char32_t c = peek();
        if (isWhiteSpace(c) || isLineTerminator(c)) {
            next();
            continue;
        }
        if (c == U'/' && m_pos + 1 < m_text.size()) {
            const QChar second = m_text[m_pos + 1];
            if (second == u'/') {
                m_pos += 2;
                while (m_pos < m_text.size() && !isLineTerminator(peek()))
                    next();
                continue;
            }
            if (second == u'*') {
                const qsizetype start = m_pos;
                const qsizetype end = m_text.indexOf(u"*/", m_pos + 2);
                if (end < 0) {
                    m_pos = start;
                    return fail(QStringLiteral("Unterminated comment"));
                }
                m_pos = end + 2;
                continue;
            }
        }
        return true;
    }
}

// The look-ahead uses a second reader over the same text so that a surrogate pair after the word
// is read as one character.
bool Json5Reader::readWord(QStringView word) {
    if (m_text.mid(m_pos).startsWith(word)) {
        const qsizetype after = m_pos + word.size();
        // "nullx" or "trueish" is one unknown identifier, not a literal followed by garbage.
        if (after < m_text.size()) {
            Json5Reader rest(m_text);
            rest.m_pos = after;
            if (isIdentifierPart(rest.peek()))
                return false;
        }
        m_pos = after;
        return true;
    }
    return false;
}

// start is the backslash, so each error points at it.
bool Json5Reader::readEscape(QString *out) {
    // The backslash has been read.
    const qsizetype start = m_pos - 1;
    const char32_t c = next();
    switch (c) {
    case U'b':
        out->append(u'\b');
        return true;
    case U'f':
        out->append(u'\f');
        return true;
    case U'n':
        out->append(u'\n');
        return true;
    case U'r':
        out->append(u'\r');
        return true;
    case U't':
        out->append(u'\t');
        return true;
    case U'v':
        out->append(QChar(0x0B));
        return true;
    case U'0':
        // Rejects octal forms: "\0" followed by a digit fails, and so does "\1" to "\9" below.
        if (isDigit(peek())) {
            m_pos = start;
            return fail(QStringLiteral("Invalid escape sequence"));
        }
        out->append(QChar(0));
        return true;
    // Two hex digits give one UTF-16 unit. At the end of input next() returns endOfInput, which is
    // not a hex digit, so "\x4" at the end fails.
    case U'x': {
        const int hi = hexDigit(next());
        const int lo = hexDigit(next());
        if (hi < 0 || lo < 0) {
            m_pos = start;
            return fail(QStringLiteral("Invalid \\x escape sequence"));
        }
        out->append(QChar(char16_t(hi * 16 + lo)));
        return true;
    }
    case U'u': {
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(next());
            if (d < 0) {
                m_pos = start;
                return fail(QStringLiteral("Invalid \\u escape sequence"));
            }
            unit = unit * 16 + d;
        }
        out->append(QChar(char16_t(unit)));
        return true;
    }
    case U'\r':
        // A line continuation: the backslash and the line break stand for nothing.
        if (peek() == U'\n')
            next();
        return true;
    case U'\n':
    case 0x2028:
    case 0x2029:
        return true;
    case endOfInput:
        m_pos = start;
        return fail(QStringLiteral("Unterminated string"));
    default:
        if (c >= U'1' && c <= U'9') {
            m_pos = start;
            return fail(QStringLiteral("Invalid escape sequence"));
        }
        // Any other escaped character stands for itself.
        out->append(QStringView(m_text).mid(start + 1, m_pos - start - 1));
        return true;
    }
}

// The quote character read first (single or double) is the only one that ends the string. Runs are
// scanned by UTF-16 unit; that works because quote, backslash, CR and LF are ASCII and never part
// of a surrogate. U+2028 and U+2029 may stand raw in a string.
bool Json5Reader::readString(QString *out) {
    const qsizetype start = m_pos;
    const char32_t quote = next();
    out->clear();
    for (;;) {
        // Copy plain runs in one piece.
        const qsizetype runStart = m_pos;
        while (m_pos < m_text.size()) {
            const char16_t u = m_text[m_pos].unicode();
            if (u == quote || u == u'\\' || u == u'\n' || u == u'\r')
                break;
            ++m_pos;
        }
        out->append(m_text.mid(runStart, m_pos - runStart));
        const char32_t c = peek();
        // An unterminated string is reported at its opening quote; a raw line break below is
        // reported where it stands.
        if (c == endOfInput) {
            m_pos = start;
            return fail(QStringLiteral("Unterminated string"));
        }
        if (c == U'\n' || c == U'\r')
            return fail(QStringLiteral("Line break inside a string"));
        next();
        if (c == quote)
            return true;
        if (!readEscape(out))
            return false;
    }
}

namespace {

// The power of ten of the leading significant digit of an unsigned decimal number
// ("123.4e5" gives 7, "0.00012" gives -4), from its digits before the point, the zeros after
// it and the exponent together. Zero for a number without a non-zero digit.
qint64 decimalMagnitude(QByteArrayView number) {
    qsizetype exponentAt = number.indexOf('e');
    if (exponentAt < 0)
        exponentAt = number.indexOf('E');
    const QByteArrayView mantissa = exponentAt < 0 ? number : number.first(exponentAt);
    qsizetype point = mantissa.indexOf('.');
    if (point < 0)
        point = mantissa.size();
    qsizetype first = -1;
    for (qsizetype i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] >= '1' && mantissa[i] <= '9') {
            first = i;
            break;
        }
    }
    if (first < 0)
        return 0;
    qint64 exponent = 0;
    if (exponentAt >= 0) {
        const char *digits = number.data() + exponentAt + 1;
        const char *end = number.data() + number.size();
        const bool negative = *digits == '-';
        if (*digits == '-' || *digits == '+')
            ++digits;
        if (std::from_chars(digits, end, exponent).ec != std::errc())
            exponent = qint64(1) << 40; // thousands of digits: far out either way
        if (negative)
            exponent = -exponent;
    }
    // A point before the first digit gives a negative power. For example "0.5e-3": point 1, first
    // digit 2, so leading is 1-2 = -1; with exponent -3 the result is -4.
    const qint64 leading = first < point ? qint64(point - first - 1) : qint64(point - first);
    return leading + exponent;
}

} // namespace

// The sign is taken first and applied to the value at the end, so "+Infinity", "-0x10" and
// "-1e400" all work; NaN drops its sign. The text read afterwards never includes the sign.
bool Json5Reader::readNumber(Json5Value *out) {
    bool negative = false;
    if (peek() == U'+' || peek() == U'-')
        negative = next() == U'-';
    const qsizetype body = m_pos;

    if (readWord(u"Infinity")) {
        *out = Json5Value::fromNumber(negative ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity());
        return true;
    }
    if (readWord(u"NaN")) {
        *out = Json5Value::fromNumber(std::numeric_limits<double>::quiet_NaN());
        return true;
    }

    // Hex needs at least one digit after "0x". The value is built exactly while it fits in 64 bits
    // and as a double all along.
    if (peek() == U'0' && m_pos + 1 < m_text.size() &&
        (m_text[m_pos + 1] == u'x' || m_text[m_pos + 1] == u'X')) {
        m_pos += 2;
        if (hexDigit(peek()) < 0)
            return unexpected();
        quint64 exact = 0;
        bool fits = true;
        double approx = 0.0;
        while (hexDigit(peek()) >= 0) {
            const int d = hexDigit(next());
            approx = approx * 16.0 + d;
            // Checked before the shift, since shifting more than 60 bits' worth by 4 would lose
            // high bits.
            if (exact > (std::numeric_limits<quint64>::max() >> 4))
                fits = false;
            exact = (exact << 4) | quint64(d);
        }
        if (isIdentifierPart(peek()))
            return unexpected();
        // A negative value may reach 2^63, so "-0x8000000000000000" becomes INT64_MIN exactly,
        // while the positive "0x8000000000000000" falls back to the double.
        const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                       : quint64(std::numeric_limits<qint64>::max());
        if (fits && exact <= limit)
            *out = Json5Value::fromInteger(negative ? qint64(0 - exact) : qint64(exact));
        else
            *out = Json5Value::fromNumber(negative ? -approx : approx);
        return true;
    }

    bool integerDigits = false;
    bool fractionDigits = false;
    bool isInteger = true;
    // "0" alone is fine, but "01" is refused; ".5" and "5." are accepted, a lone "." is not.
    if (peek() == U'0') {
        next();
        integerDigits = true;
        if (isDigit(peek()))
            return fail(QStringLiteral("Leading zero in a number"));
    } else {
        while (isDigit(peek())) {
            next();
            integerDigits = true;
        }
    }
    if (peek() == U'.') {
        next();
        isInteger = false;
        while (isDigit(peek())) {
            next();
            fractionDigits = true;
        }
    }
    if (!integerDigits && !fractionDigits) {
        m_pos = body;
        return unexpected();
    }
    if (peek() == U'e' || peek() == U'E') {
        next();
        isInteger = false;
        if (peek() == U'+' || peek() == U'-')
            next();
        if (!isDigit(peek()))
            return unexpected();
        while (isDigit(peek()))
            next();
    }
    // A number glued to identifier characters, such as "12px", is refused as a whole.
    if (isIdentifierPart(peek()))
        return unexpected();

    // The characters read are ASCII only; the C locale reads them.
    QByteArray latin = m_text.mid(body, m_pos - body).toLatin1();
    // Fills in a digit on each side of the point: ".5" becomes "0.5", "5." becomes "5.0", "5.e3"
    // becomes "5.0e3".
    if (latin.startsWith('.'))
        latin.prepend('0');
    if (latin.endsWith('.'))
        latin.append('0');
    latin.replace(".e", ".0e").replace(".E", ".0E");
    // The sign is put back before toLongLong, so "-9223372036854775808" still fits; an integer
    // that overflows falls through to a double.
    if (isInteger) {
        bool ok = false;
        const qint64 value = (negative ? QByteArray("-") + latin : latin).toLongLong(&ok);
        if (ok) {
            *out = Json5Value::fromInteger(value);
            return true;
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(latin.constData(), latin.constData() + latin.size(), value);
    Q_UNUSED(end);
    // from_chars leaves the value unchanged on this error. "1e400" (magnitude 400) becomes
    // infinity and "1e-400" (magnitude -400) becomes 0; the sign then gives -inf or -0.0.
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinity, too small zero: the number's whole magnitude decides.
        value = decimalMagnitude(latin) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        m_pos = body;
        return unexpected();
    }
    *out = Json5Value::fromNumber(negative ? -value : value);
    return true;
}

// An unquoted key. An escape must decode to a character allowed at its position. A surrogate half
// is not a letter or a mark, so an escaped surrogate is refused. The key ends, without consuming
// it, at the first character that cannot continue it, and an empty key is unexpected.
bool Json5Reader::readIdentifier(QString *out) {
    out->clear();
    bool first = true;
    for (;;) {
        char32_t c = peek();
        const qsizetype at = m_pos;
        if (c == U'\\') {
            // \uXXXX inside an identifier.
            next();
            if (next() != U'u') {
                m_pos = at;
                return fail(QStringLiteral("Invalid escape in a key"));
            }
            int unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int d = hexDigit(next());
                if (d < 0) {
                    m_pos = at;
                    return fail(QStringLiteral("Invalid \\u escape sequence"));
                }
                unit = unit * 16 + d;
            }
            c = char32_t(unit);
            if (first ? !isIdentifierStart(c) : !isIdentifierPart(c)) {
                m_pos = at;
                return fail(QStringLiteral("Invalid character in a key"));
            }
            out->append(QChar(char16_t(unit)));
        } else if (first ? isIdentifierStart(c) : isIdentifierPart(c)) {
            next();
            // The slice covers both units of a surrogate pair that peek read as one character.
            out->append(m_text.mid(at, m_pos - at));
        } else {
            if (first)
                return unexpected();
            return true;
        }
        first = false;
    }
}

bool Json5Reader::readKey(QString *out) {
    const char32_t c = peek();
    if (c == U'"' || c == U'\'')
        return readString(out);
    return readIdentifier(out);
}

// The literals are tried before numbers. The 'I' and 'N' branch sends "Infinity" and "NaN" to
// readNumber, where anything like "Inf" fails at its first character.
bool Json5Reader::readScalar(Json5Value *out) {
    const char32_t c = peek();
    if (c == U'"' || c == U'\'') {
        QString s;
        if (!readString(&s))
            return false;
        *out = Json5Value::fromString(std::move(s));
        return true;
    }
    if (readWord(u"null")) {
        *out = Json5Value();
        return true;
    }
    if (readWord(u"true")) {
        *out = Json5Value::fromBool(true);
        return true;
    }
    if (readWord(u"false")) {
        *out = Json5Value::fromBool(false);
        return true;
    }
    if (c == U'+' || c == U'-' || c == U'.' || isDigit(c) || c == U'I' || c == U'N')
        return readNumber(out);
    return unexpected();
}

// A trace for "{a:[1]}": "{" pushes an object frame and its key "a" and colon are read; "[" pushes
// an array frame; 1 is read into current and appended; "]" pops the array into current, which is
// stored under "a"; "}" pops the object, and with the stack empty it becomes the result.
std::optional<Json5Value> Json5Reader::run(Json5::Error *error) {
    std::vector<Frame> stack;
    std::optional<Json5Value> result;

    // The loop alternates between reading a value (a scalar, or the opening of a container)
    // and deciding what follows it inside the innermost open container.
    bool ok = skipSpaceAndComments();
    bool wantValue = true;
    Json5Value current;
    while (ok) {
        if (wantValue) {
            const char32_t c = peek();
            if (c == U'{' || c == U'[') {
                // Tested before the push, so at most maxDepth containers are ever open.
                if (stack.size() >= size_t(Json5::maxDepth)) {
                    ok = fail(QStringLiteral("Too deeply nested"));
                    break;
                }
                next();
                stack.push_back(Frame{c == U'{' ? Json5Value::object() : Json5Value::array(), {}, {}});
                ok = skipSpaceAndComments();
                if (!ok)
                    break;
                const char32_t close = c == U'{' ? U'}' : U']';
                // An empty container closes at once and becomes the finished value.
                if (peek() == close) {
                    next();
                    current = std::move(stack.back().container);
                    stack.pop_back();
                    wantValue = false;
                    continue;
                }
                if (c == U'{') {
                    ok = readKey(&stack.back().key) && skipSpaceAndComments();
                    if (!ok)
                        break;
                    if (next() != U':') {
                        --m_pos;
                        ok = unexpected();
                        break;
                    }
                    ok = skipSpaceAndComments();
                }
                continue;
            }
            ok = readScalar(&current);
            wantValue = false;
            continue;
        }

        // A complete value is in `current`.
        if (stack.empty()) {
            result = std::move(current);
            break;
        }
        Frame &top = stack.back();
        const bool inObject = top.container.isObject();
        if (inObject) {
            // A repeated key: the later value wins, at the position of the first one.
            const auto it = top.where.constFind(top.key);
            if (it == top.where.cend()) {
                // The reader fills m_keys and m_items directly; where gives each key's index,
                // which saves insert's linear search on every member.
                top.where.insert(top.key, top.container.m_items.size());
                top.container.m_keys.append(top.key);
                top.container.m_items.push_back(std::move(current));
            } else {
                top.container.m_items[*it] = std::move(current);
            }
        } else
            top.container.append(std::move(current));
        // Resets the moved-from value, so nothing of it is used again.
        current = Json5Value();

        ok = skipSpaceAndComments();
        if (!ok)
            break;
        const char32_t close = inObject ? U'}' : U']';
        char32_t c = peek();
        // When the closer follows a comma, control falls through to the close check, so a trailing
        // comma is accepted: "[1,]" and "{a:1,}" parse, while "[,]" fails because "," is no value.
        if (c == U',') {
            next();
            ok = skipSpaceAndComments();
            if (!ok)
                break;
            c = peek();
            if (c != close) {
                if (inObject) {
                    ok = readKey(&top.key) && skipSpaceAndComments();
                    if (!ok)
                        break;
                    if (peek() != U':') {
                        ok = unexpected();
                        break;
                    }
                    next();
                    ok = skipSpaceAndComments();
                }
                wantValue = true;
                continue;
            }
        }
        if (c != close) {
            ok = unexpected();
            break;
        }
        next();
        // The closed container becomes the finished value; with wantValue still false, the next
        // pass puts it into its parent or makes it the result.
        current = std::move(top.container);
        stack.pop_back();
    }

    // Only white space and comments may follow the top-level value.
    if (ok && result) {
        ok = skipSpaceAndComments();
        if (ok && m_pos < m_text.size()) {
            ok = fail(QStringLiteral("Unexpected text after the value"));
        }
    }
    // Containers nest at most maxDepth levels, so tearing them down recurses a bounded amount.
    if (!ok || !result) {
        // An error without a recorded message is reported as an unexpected end at the current
        // offset.
        if (error)
            *error = m_error.message.isEmpty()
                         ? Json5::Error{QStringLiteral("Unexpected end of input"), m_pos}
                         : m_error;
        return std::nullopt;
    }
    return result;
}

namespace Json5 {

std::optional<Json5Value> parse(QStringView text, Error *error) {
    Json5Reader reader(text);
    return reader.run(error);
}

// Any invalid UTF-8 anywhere refuses the whole input at offset 0; parse errors give offsets in
// UTF-16 units of the decoded text, not in bytes.
std::optional<Json5Value> parseUtf8(QByteArrayView utf8, Error *error) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(utf8);
    if (decoder.hasError()) {
        if (error)
            *error = Error{QStringLiteral("The text is not valid UTF-8"), 0};
        return std::nullopt;
    }
    return parse(text, error);
}

} // namespace Json5
