// Checks that something ended at its deadline, bounded from both sides: not before it, and not
// much after it. The slack is what a loaded machine running the sanitizers may add; with the 1 s
// deadlines the tests use, one that fires three times as late already fails.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>

#include <chrono>

inline constexpr std::chrono::milliseconds deadlineSlack{2000};

// Empty when elapsedMs lies in [deadline, deadline + deadlineSlack), else why not.
inline QByteArray missedDeadline(qint64 elapsedMs, std::chrono::milliseconds deadline) {
    if (elapsedMs >= deadline.count() && elapsedMs < (deadline + deadlineSlack).count())
        return {};
    return "ended after " + QByteArray::number(elapsedMs) + " ms, expected " + QByteArray::number(deadline.count()) +
           " to " + QByteArray::number((deadline + deadlineSlack).count()) + " ms";
}

// In a test function: fails it unless clock's time lies in [deadline, deadline + deadlineSlack).
#define VERIFY_ENDED_AT_DEADLINE(clock, deadline)                                                                     \
    do {                                                                                                                \
        const QByteArray missed_ = missedDeadline((clock).elapsed(), (deadline));                                      \
        QVERIFY2(missed_.isEmpty(), missed_.constData());                                                              \
    } while (false)
