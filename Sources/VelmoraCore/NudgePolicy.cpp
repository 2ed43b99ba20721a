#include "NudgePolicy.h"

#include <algorithm>

namespace {

// now - since >= quiet, computed without overflow for any two 64-bit times.
bool quietFor(qint64 now, qint64 since, qint64 quiet) {
    if (since > now)
        return false;
    // The true difference is non-negative and below 2^64, so the unsigned subtraction is exact.
    return quint64(now) - quint64(since) >= quint64(quiet);
}

} // namespace

namespace NudgePolicy {

bool shouldNudge(const StoredState &state, QStringView botId, qint64 now) {
    const std::optional<BotProfile> bot = state.bot(botId);
    if (!bot || !bot->isEnabled)
        return false;
    const QList<ChatMessage> messages = state.messagesFor(botId);
    const int unread = state.unreadCount(botId);
    if (unread >= 2)
        return false;

    if (unread == 0) {
        if (messages.isEmpty())
            return true;
        qint64 latest = messages.first().createdAt;
        for (const ChatMessage &message : messages)
            latest = std::max(latest, message.createdAt);
        return quietFor(now, latest, quietWhenReadMs);
    }

    std::optional<qint64> latest;
    for (const ChatMessage &message : messages) {
        if (message.role == MessageRole::assistant)
            latest = latest ? std::max(*latest, message.createdAt) : message.createdAt;
    }
    return latest && quietFor(now, *latest, quietWhenOneUnreadMs);
}

} // namespace NudgePolicy
