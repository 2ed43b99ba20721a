#include "ReplyParser.h"

#include <QChar>
#include <QStringList>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace {

icu::UnicodeString toIcu(const QString &s) {
    return icu::UnicodeString(reinterpret_cast<const UChar *>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString &s) {
    return QString(reinterpret_cast<const QChar *>(s.getBuffer()), s.length());
}

// The two text searches below are written out by hand rather than as regular expressions: a
// backtracking matcher needs memory for every character of a long string value and time that
// grows with the square of the text for answers full of unclosed "<think>" tags. Both run here
// in one pass with at most one bit of memory per character, and find exactly what the
// expressions <think>[\s\S]*?</think> and "message"\s*:\s*"((?:[^"\\]|\\.)*)" find.

// Removes every reasoning block: each "<think>" with the text up to the first "</think>" after
// it. Once a "<think>" has no closing tag after it, no later one has either.
QString withoutThinking(const QString &raw) {
    static constexpr QStringView open = u"<think>";
    static constexpr QStringView close = u"</think>";
    QString text;
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = raw.indexOf(open, from);
        if (start < 0)
            break;
        const qsizetype end = raw.indexOf(close, start + open.size());
        if (end < 0)
            break;
        text += QStringView(raw).mid(from, start - from);
        from = end + close.size();
    }
    if (from == 0)
        return raw;
    text += QStringView(raw).mid(from);
    return text;
}

// White space as "\s" knows it: the Unicode White_Space property.
bool isPatternSpace(char16_t c) {
    return u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE);
}

// Line breaks: the characters that "." never matches, and where visible lines end.
bool isLineBreak(char16_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The raw characters of the first "message" member with a complete string value, also in
// broken JSON: "message", white space, ":", white space, and a string whose every backslash
// escapes the next character (not a line break) up to an unescaped closing quote.
std::optional<QString> messageFieldValue(const QString &text) {
    static constexpr QStringView name = u"\"message\"";
    const qsizetype n = text.size();
    // Positions from which a string value was already read to a dead end: every later value
    // that steps on one of them ends there too, so no character is read twice.
    std::vector<bool> deadEnd;
    for (qsizetype at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
        qsizetype i = at + name.size();
        while (i < n && isPatternSpace(text[i].unicode()))
            ++i;
        if (i == n || text[i] != u':')
            continue;
        ++i;
        while (i < n && isPatternSpace(text[i].unicode()))
            ++i;
        if (i == n || text[i] != u'"')
            continue;
        const qsizetype begin = ++i;
        if (deadEnd.empty())
            deadEnd.resize(size_t(n) + 1);
        while (i < n && !deadEnd[size_t(i)] && text[i] != u'"') {
            deadEnd[size_t(i)] = true;
            if (text[i] == u'\\') {
                if (i + 1 == n || isLineBreak(text[i + 1].unicode()))
                    break;
                ++i;
            }
            ++i;
        }
        if (i < n && !deadEnd[size_t(i)] && text[i] == u'"')
            return text.mid(begin, i - begin);
    }
    return std::nullopt;
}

// Other names models use for the message, in order of preference.
const QStringList &likelyNames() {
    static const QStringList names{QStringLiteral("reply"), QStringLiteral("text"), QStringLiteral("content"),
                                   QStringLiteral("response"), QStringLiteral("answer")};
    return names;
}

// Members that describe the message and are never the message itself.
bool isMetadata(const QString &key) {
    return key == u"language" || key == u"level" || key == u"remember";
}

bool isHorizontalSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Keys are ordered by the Unicode scalar values of their canonical (NFC) form.
std::vector<char32_t> sortKey(const QString &key) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    QString normalized = key;
    if (U_SUCCESS(status)) {
        const icu::UnicodeString n = nfc->normalize(toIcu(key), status);
        if (U_SUCCESS(status))
            normalized = fromIcu(n);
    }
    const QList<uint> ucs4 = normalized.toUcs4();
    return std::vector<char32_t>(ucs4.begin(), ucs4.end());
}

std::optional<QString> messageOfObject(const Json5Value &object) {
    if (const Json5Value *message = object.value(u"message"); message && message->isString())
        return message->toString();
    for (const QString &name : likelyNames()) {
        if (const Json5Value *value = object.value(name); value && value->isString())
            return value->toString();
    }
    struct Candidate {
        std::vector<char32_t> order;
        const Json5Value *value;
    };
    std::vector<Candidate> candidates;
    for (const QString &key : object.keys()) {
        if (isMetadata(key))
            continue;
        const Json5Value *value = object.value(key);
        if (value->isString())
            candidates.push_back({sortKey(key), value});
    }
    if (candidates.empty())
        return std::nullopt;
    const auto first =
        std::min_element(candidates.begin(), candidates.end(),
                         [](const Candidate &a, const Candidate &b) { return a.order < b.order; });
    return first->value->toString();
}

std::optional<QString> messageOfText(const QString &cleaned) {
    if (std::optional<QString> value = messageFieldValue(cleaned)) {
        value->replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        value->replace(QStringLiteral("\\\""), QStringLiteral("\""));
        value->replace(QStringLiteral("\\/"), QStringLiteral("/"));
        value->replace(QStringLiteral("\\t"), QStringLiteral("\t"));
        return value;
    }
    // A broken JSON answer is never shown as raw text.
    if (cleaned.contains(QStringLiteral("\"message\"")))
        return std::nullopt;
    return cleaned;
}

} // namespace

namespace ReplyParser {

QString cleaned(const QString &raw) {
    QString text = withoutThinking(raw);
    text.remove(QStringLiteral("```json"));
    text.remove(QStringLiteral("```"));
    return text.trimmed();
}

std::optional<Json5Value> object(const QString &cleaned) {
    const qsizetype open = cleaned.indexOf(QLatin1Char('{'));
    const qsizetype close = cleaned.lastIndexOf(QLatin1Char('}'));
    if (open < 0 || close < 0 || open > close)
        return std::nullopt;
    std::optional<Json5Value> value = Json5::parse(QStringView(cleaned).mid(open, close - open + 1));
    if (!value || !value->isObject())
        return std::nullopt;
    return value;
}

QString visibleLines(const QString &text, int maxLines) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i <= n && lines.size() < maxLines; ++i) {
        if (i < n && !isLineBreak(text.at(i).unicode()))
            continue;
        qsizetype from = start;
        qsizetype to = i;
        while (from < to && isHorizontalSpace(text.at(from)))
            ++from;
        while (to > from && isHorizontalSpace(text.at(to - 1)))
            --to;
        if (to > from)
            lines.append(text.mid(from, to - from));
        start = i + 1;
    }
    return lines.join(QLatin1Char('\n'));
}

std::optional<QString> parseReply(const QString &raw, int maxLines) {
    const QString text = cleaned(raw);
    std::optional<QString> candidate;
    if (const std::optional<Json5Value> found = object(text))
        candidate = messageOfObject(*found);
    else
        candidate = messageOfText(text);
    if (!candidate)
        return std::nullopt;
    QString visible = visibleLines(*candidate, std::max(maxLines, 1));
    if (visible.isEmpty())
        return std::nullopt;
    return visible;
}

std::optional<QString> field(const QString &raw, const QString &key) {
    const std::optional<Json5Value> found = object(cleaned(raw));
    if (!found)
        return std::nullopt;
    const Json5Value *value = found->value(key);
    if (!value)
        return std::nullopt;
    QString text;
    switch (value->type()) {
    case Json5Value::Type::String:
        text = value->toString();
        break;
    case Json5Value::Type::Number:
        text = value->numberText();
        break;
    case Json5Value::Type::Bool:
        text = value->toBool() ? QStringLiteral("1") : QStringLiteral("0");
        break;
    default:
        return std::nullopt;
    }
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace ReplyParser
