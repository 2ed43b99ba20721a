// Contacts that write first when a conversation has gone quiet.
//
// Each active contact has a next nudge time in the state. A run advances the times of the contacts
// it sees and saves the schedule before it awaits anything, so an overlapping run never treats
// the same contact as due for the same time. The contacts that are due and that the nudge policy
// lets write then take their own turns one after another, within the day's reply allowance less
// a reserve kept for the user's own conversations.
#include "ChatRepository.h"

#include "NudgePolicy.h"
#include "SessionStore.h"

#include <QPointer>
#include <QSet>

#include <limits>

namespace {

// Replies of the daily allowance that contacts writing first never use.
constexpr qint64 nudgeReserve = 5;

// now + delay, held at the largest time instead of overflowing.
qint64 later(qint64 now, qint64 delay) {
    if (now > std::numeric_limits<qint64>::max() - delay)
        return std::numeric_limits<qint64>::max();
    return now + delay;
}

} // namespace

QCoro::Task<> ChatRepository::runScheduledNudges(qint64 now) {
    try {
        QPointer<ChatRepository> self(this);
        const QStringList due = advanceNudgeSchedule(now);
        if (due.isEmpty())
            co_return;

        const bool signedIn = co_await refreshAccount();
        if (!self || !signedIn)
            co_return;

        const std::optional<Account> account = m_session.account();
        const qint64 allowance =
            (account ? account->repliesLeft() : 0) - nudgeReserve;
        const qsizetype count = qsizetype(qBound<qint64>(0, allowance, due.size()));
        for (qsizetype i = 0; i < count; ++i) {
            std::optional<QString> noUserText;
            co_await respond(due.at(i), noUserText);
            if (!self || isStopped())
                co_return;
        }
    } catch (...) {
        // The turns and the account check handle their own failures; nothing may escape a run
        // that a timer started.
    }
}

QStringList ChatRepository::advanceNudgeSchedule(qint64 now) {
    const StoredState current = m_state;
    if (!current.botsCanStartConversations || !current.profile.setupCompleted)
        return {};

    QMap<QString, qint64> schedule = current.nextNudgeAt;
    QStringList due;
    QSet<QString> ids;
    for (const BotProfile &bot : current.bots) {
        ids.insert(bot.id);
        if (!bot.isEnabled)
            continue;
        const auto entry = schedule.find(bot.id);
        if (entry == schedule.end()) {
            schedule.insert(bot.id, later(now, NudgePolicy::firstDelay()));
            continue;
        }
        if (*entry > now)
            continue;
        *entry = later(now, NudgePolicy::nextDelay());
        if (m_typing.contains(bot.id))
            continue;
        if (NudgePolicy::shouldNudge(current, bot.id, now))
            due.append(bot.id);
    }
    schedule.removeIf([&](const auto &entry) { return !ids.contains(entry.key()); });

    update([&](StoredState &s) { s.nextNudgeAt = schedule; });
    return due;
}
