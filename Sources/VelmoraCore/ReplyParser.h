// Reads the raw answer of the reply model: finds the message a contact shows, even when the model
// wrapped its JSON in reasoning blocks or code fences, used other key names, broke the JSON or
// answered in plain text, and reads single members of the answer's object.
#pragma once

#include "Json5.h"

#include <QString>

#include <optional>

namespace ReplyParser {

// The visible message, cut to maxLines non-empty lines (a limit below 1 counts as 1); nothing
// when the answer holds no message.
std::optional<QString> parseReply(const QString &raw, int maxLines);

// The trimmed text of one member of the answer's object: strings as they are, numbers as their
// text, booleans as "1" or "0"; nothing for a missing, null, empty or structured member.
std::optional<QString> field(const QString &raw, const QString &key);

// The raw answer without reasoning blocks and code fences, trimmed.
QString cleaned(const QString &raw);

// The JSON object between the first "{" and the last "}" of a cleaned answer, if it reads as one.
std::optional<Json5Value> object(const QString &cleaned);

// The first maxLines non-empty lines of a text, each trimmed of horizontal white space, joined
// with "\n".
QString visibleLines(const QString &text, int maxLines);

} // namespace ReplyParser
