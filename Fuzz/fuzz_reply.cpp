// The reply parser and its JSON5 reader on any model answer: they must never crash or hang, and
// what they return must keep the shape their callers rely on.
#include "FuzzInput.h"
#include "Json5.h"
#include "ReplyParser.h"

namespace {

bool isHorizontalSpace(QChar c) {
    return c == u' ' || c == u'\t' || c.category() == QChar::Separator_Space;
}

void checkJson5(const Json5Value &value) {
    // Walks without recursion: the reader accepts nesting up to its limit.
    std::vector<const Json5Value *> pending{&value};
    while (!pending.empty()) {
        const Json5Value *v = pending.back();
        pending.pop_back();
        if (v->isNumber())
            (void)v->numberText();
        if (v->isObject()) {
            fuzz::require(v->keys().size() == v->size(), "one value per key");
            for (const QString &key : v->keys()) {
                const Json5Value *member = v->value(key);
                fuzz::require(member != nullptr, "every key has its value");
                pending.push_back(member);
            }
        }
        for (const Json5Value &item : v->items())
            if (v->isArray())
                pending.push_back(&item);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView input = fuzz::bytes(data, size);
    const QString raw = QString::fromUtf8(input);

    const int maxLines = int(size % 4) + 1;
    if (const std::optional<QString> message = ReplyParser::parseReply(raw, maxLines)) {
        fuzz::require(!message->isEmpty(), "a message is never empty");
        const QStringList lines = message->split(u'\n');
        fuzz::require(lines.size() <= maxLines, "a message keeps to its line limit");
        for (const QString &line : lines) {
            fuzz::require(!line.isEmpty(), "no empty lines");
            fuzz::require(!isHorizontalSpace(line.front()) && !isHorizontalSpace(line.back()),
                          "lines are trimmed");
        }
    }
    for (const QString &key : {QStringLiteral("message"), QStringLiteral("level"), QStringLiteral("remember"),
                               QStringLiteral("language"), QString()}) {
        if (const std::optional<QString> value = ReplyParser::field(raw, key))
            fuzz::require(!value->isEmpty() && *value == value->trimmed(), "fields are trimmed, never empty");
    }

    // The reader on its own, from bytes and from text: valid UTF-8 reads the same either way.
    const std::optional<Json5Value> fromBytes = Json5::parseUtf8(input);
    if (fromBytes)
        checkJson5(*fromBytes);
    if (input.isValidUtf8()) {
        const std::optional<Json5Value> fromText = Json5::parse(raw);
        fuzz::require(fromText.has_value() == fromBytes.has_value(), "bytes and text read alike");
    }
    return 0;
}
