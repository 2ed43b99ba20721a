// The texts sent to the reply model for one contact: the system prompt, the closing instruction
// when the contact answers the user, and the one when it writes first. Every text is computed
// afresh from the contact and the user's profile and nothing else; all functions are pure.
#pragma once

#include "Models.h"

#include <QString>
#include <QStringList>

namespace Prompts {

// Who the contact is, the live settings, the hard rules and the JSON form of the answer.
QString systemPrompt(const BotProfile &bot, const UserProfile &profile);
// The closing instruction for a reply to the user's message (passed in exactly as written).
QString replyPrompt(const BotProfile &bot, const UserProfile &profile, const QString &userMessage);
// The closing instruction for a first message of the contact.
QString proactivePrompt(const BotProfile &bot, const UserProfile &profile);

// The hard-rule lines about the language: two for a fixed-language contact, four otherwise.
QStringList languageRules(const BotProfile &bot, const UserProfile &profile);
// The JSON form the answer must take.
QString schema(const BotProfile &bot);
// The language phrase of the reply instruction.
QString replyLanguage(const BotProfile &bot);
// The phrase that states level, length and style ("at CEFR A2, short length (at most 2 lines), ...").
QString current(const BotProfile &bot, const UserProfile &profile);
// The items trimmed, the empty ones dropped, the rest joined with ", "; the fallback when none is left.
QString joined(const QStringList &items, const QString &fallback);

} // namespace Prompts
