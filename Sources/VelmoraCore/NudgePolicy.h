// When a contact may write first: the waits before a contact's first scheduled nudge and between
// later ones, and whether a contact whose time has come should really write now. Pure decisions;
// the scheduled nudges keep the schedule.
#pragma once

#include "Models.h"

#include <QRandomGenerator>
#include <QStringView>

#include <random>

namespace NudgePolicy {

// Waits before a contact's first nudge and between later ones, in whole minutes (inclusive).
inline constexpr int firstDelayMinMinutes = 14;
inline constexpr int firstDelayMaxMinutes = 32;
inline constexpr int nextDelayMinMinutes = 85;
inline constexpr int nextDelayMaxMinutes = 165;

// Quiet time before a nudge: since the newest message when nothing is unread, and since the
// contact's newest message when one message of it is unread.
inline constexpr qint64 quietWhenReadMs = 4'200'000;
inline constexpr qint64 quietWhenOneUnreadMs = 6'300'000;

// A whole number of minutes drawn uniformly and without bias from [minMinutes, maxMinutes], in
// milliseconds. `source` is any uniform random bit generator; tests pass a seeded one.
template <typename Source> qint64 minutesBetween(Source &source, int minMinutes, int maxMinutes) {
    std::uniform_int_distribution<int> minutes(minMinutes, maxMinutes);
    return qint64(minutes(source)) * 60'000;
}

template <typename Source> qint64 firstDelay(Source &source) {
    return minutesBetween(source, firstDelayMinMinutes, firstDelayMaxMinutes);
}
template <typename Source> qint64 nextDelay(Source &source) {
    return minutesBetween(source, nextDelayMinMinutes, nextDelayMaxMinutes);
}

// The same drawn from the system's random number generator.
inline qint64 firstDelay() {
    return firstDelay(*QRandomGenerator::system());
}
inline qint64 nextDelay() {
    return nextDelay(*QRandomGenerator::system());
}

// Whether the contact should write first at `now` (milliseconds since 1970). Any 64-bit times
// are handled: a message dated after `now` never counts as old enough.
bool shouldNudge(const StoredState &state, QStringView botId, qint64 now);

} // namespace NudgePolicy
