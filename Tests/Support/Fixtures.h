// Builders of the records that tests put into a state: contacts, messages and a set-up user.
#pragma once

#include "Models.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace Fixtures {

inline BotProfile contact(const QString &id, const QString &name = QStringLiteral("Lucía"),
                          const QString &language = QStringLiteral("Spanish")) {
    BotProfile bot;
    bot.id = id;
    bot.displayName = name;
    bot.targetLanguage = language;
    bot.topic = QStringLiteral("cooking");
    return bot;
}

inline ChatMessage message(const QString &id, const QString &botId, const QString &text, qint64 createdAt,
                           MessageRole role = MessageRole::user) {
    ChatMessage m;
    m.id = id;
    m.botId = botId;
    m.role = role;
    m.text = text;
    m.createdAt = createdAt;
    m.source = role == MessageRole::user ? MessageSource::user : MessageSource::provider;
    return m;
}

// A state after onboarding with the given contacts and messages.
inline StoredState onboarded(const QList<BotProfile> &bots = {}, const QList<ChatMessage> &messages = {}) {
    StoredState state;
    state.profile.displayName = QStringLiteral("Ana");
    state.profile.nativeLanguage = QStringLiteral("English");
    state.profile.setupCompleted = true;
    state.bots = bots;
    state.messages = messages;
    return state;
}

// A user practising Spanish (A2) and Japanese with two contacts: Lucía (Spanish, on music, with two
// memories and a message to the user a minute ago) and Kenji (Japanese, with a blank topic).
inline StoredState luciaAndKenji() {
    BotProfile lucia = contact(QStringLiteral("c-es"), QStringLiteral("Lucía"), QStringLiteral("Spanish"));
    lucia.topic = QStringLiteral("music");
    lucia.memories = {QStringLiteral("Likes tea"), QStringLiteral("Has a cat")};
    BotProfile kenji = contact(QStringLiteral("c-ja"), QStringLiteral("Kenji"), QStringLiteral("Japanese"));
    kenji.topic = QStringLiteral("  ");
    StoredState state = onboarded({lucia, kenji},
                                  {message(QStringLiteral("m1"), QStringLiteral("c-es"), QStringLiteral("Hola, ¿qué tal?"),
                                           QDateTime::currentMSecsSinceEpoch() - 60000, MessageRole::assistant)});
    state.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::a2, ReplyLength::short_, false),
                               LanguageSettings(QStringLiteral("Japanese"))};
    return state;
}

inline QStringList ids(const QList<BotProfile> &bots) {
    QStringList out;
    for (const BotProfile &bot : bots)
        out.append(bot.id);
    return out;
}

inline QStringList ids(const QList<ChatMessage> &messages) {
    QStringList out;
    for (const ChatMessage &m : messages)
        out.append(m.id);
    return out;
}

} // namespace Fixtures
