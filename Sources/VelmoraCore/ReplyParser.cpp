#include "ReplyParser.h"

#include <QChar>
#include <QStringList>

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace {

icu::UnicodeString toIcu(const QString &s) {
    return icu::UnicodeString(reinterpret_cast<const UChar *>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString &s) {
    return QString(reinterpret_cast<const QChar *>(s.getBuffer()), s.length());
}

std::unique_ptr<icu::RegexPattern> compile(const char16_t *pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, status));
    Q_ASSERT(U_SUCCESS(status) && compiled);
    return compiled;
}

// Reasoning blocks: the shortest run from <think> to </think>, across line breaks.
const icu::RegexPattern &thinking() {
    static const std::unique_ptr<icu::RegexPattern> pattern = compile(u"<think>[\\s\\S]*?</think>");
    return *pattern;
}

// The first "message" member with a complete string value, also in broken JSON.
const icu::RegexPattern &messageField() {
    static const std::unique_ptr<icu::RegexPattern> pattern =
        compile(u"\"message\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");
    return *pattern;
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

// A matcher over the text without a backtracking limit, so long answers never fail to match.
std::unique_ptr<icu::RegexMatcher> matcher(const icu::RegexPattern &pattern, const icu::UnicodeString &text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    if (U_FAILURE(status))
        return nullptr;
    m->setStackLimit(0, status);
    return m;
}

bool isLineBreak(char16_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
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
    const icu::UnicodeString text = toIcu(cleaned);
    if (auto m = matcher(messageField(), text)) {
        UErrorCode status = U_ZERO_ERROR;
        if (m->find(status) && U_SUCCESS(status)) {
            QString value = fromIcu(m->group(1, status));
            if (U_SUCCESS(status)) {
                value.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
                value.replace(QStringLiteral("\\\""), QStringLiteral("\""));
                value.replace(QStringLiteral("\\/"), QStringLiteral("/"));
                value.replace(QStringLiteral("\\t"), QStringLiteral("\t"));
                return value;
            }
        }
    }
    // A broken JSON answer is never shown as raw text.
    if (cleaned.contains(QStringLiteral("\"message\"")))
        return std::nullopt;
    return cleaned;
}

} // namespace

namespace ReplyParser {

QString cleaned(const QString &raw) {
    QString text = raw;
    const icu::UnicodeString source = toIcu(raw);
    if (auto m = matcher(thinking(), source)) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString stripped = m->replaceAll(icu::UnicodeString(), status);
        if (U_SUCCESS(status))
            text = fromIcu(stripped);
    }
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
