// Every delay of the program in one value: pacing, back-off, retries, debounce and time-outs.
// The defaults are the real values; tests pass a scaled-down copy so that they run fast.
#pragma once

#include <QList>
#include <chrono>

struct Timings {
    using ms = std::chrono::milliseconds;

    // Chat client: spacing between the starts of two reply requests, and the waits
    // before the second and third request of one reply.
    ms replyPacing{600};
    QList<ms> replyRetryDelays{ms{1200}, ms{2400}};

    // Repository: the waits before a user's turn is tried again, and the quiet time
    // after a change of the state before it is uploaded.
    QList<ms> turnRetryDelays{ms{8000}, ms{20000}, ms{45000}};
    ms uploadDebounce{5000};

    // Web translator: a request with no data for this long fails.
    ms translatorInactivityTimeout{8000};

    // Service client: a request that stalls for this long fails as a transport failure.
    ms serviceRequestTimeout{45000};

<<<<<<< HEAD
    // Word tooltip: how long the pointer rests on a word before its meaning is looked up.
    ms wordLookupDelay{120};
=======
    // Dictation: how long a finish waits for the recognizer's last word before it delivers
    // what was heard; the least time between two level bars; two rounds in a row that fail
    // this soon after they start, before any result, end the dictation.
    ms dictationFinishDeadline{1500};
    ms dictationBarInterval{140};
    ms dictationFailureWindow{1000};
>>>>>>> wip/dictation

    // The same timings with every delay multiplied by factor (tests use e.g. 0.01).
    [[nodiscard]] Timings scaled(double factor) const {
        Timings t = *this;
        auto scale = [factor](ms &d) { d = ms{qint64(double(d.count()) * factor)}; };
        scale(t.replyPacing);
        for (ms &d : t.replyRetryDelays)
            scale(d);
        for (ms &d : t.turnRetryDelays)
            scale(d);
        scale(t.uploadDebounce);
        scale(t.translatorInactivityTimeout);
        scale(t.serviceRequestTimeout);
<<<<<<< HEAD
        scale(t.wordLookupDelay);
=======
        scale(t.dictationFinishDeadline);
        scale(t.dictationBarInterval);
        scale(t.dictationFailureWindow);
>>>>>>> wip/dictation
        return t;
    }
};
