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

    // State file: after a write that failed, the wait before it is tried again; it doubles at
    // every further failure, up to the longest.
    ms stateWriteRetryFirst{1000};
    ms stateWriteRetryLongest{30000};

    // Web translator: a request with no data for this long fails.
    ms translatorInactivityTimeout{8000};

    // Service client: a request that stalls for this long fails as a transport failure.
    ms serviceRequestTimeout{45000};
    // Service client: the time each phase of a request (sending it, receiving its answer) gets,
    // and the extra time for every kilobyte that phase moves on the wire (a large state on a slow
    // line still goes through; an answer that trickles in does not hold up its caller).
    ms serviceRequestDeadline{90000};
    ms serviceTimePerKilobyte{1000};
    // The longest a request may take in all, whatever its rate: a reply, sign-in, account or
    // translation request (a little over the transfer time-out, so a reply may take its time
    // to start; three tries of a reply stay under three minutes), and a state transfer (the
    // largest state, 64 MiB, at 75 KB/s).
    ms requestCeiling{50000};
    ms stateTransferCeiling{900000};

    // Keyring: the longest a call may go unanswered (time enough to answer its unlock prompt), and
    // how long the program's end waits for a token being stored or removed.
    ms keyringAnswerLimit{120000};
    ms keyringQuitGrace{2000};

    // Word tooltip: how long the pointer rests on a word before its meaning is looked up.
    ms wordLookupDelay{120};

    // Dictation: how long a finish waits for the recognizer's last word before it delivers
    // what was heard; the least time between two level bars; two rounds in a row that fail
    // this soon after they start, before any result, end the dictation.
    ms dictationFinishDeadline{1500};
    ms dictationBarInterval{140};
    ms dictationFailureWindow{1000};

    // Application shell: the repeating nudge and refresh timers, how long a notice stays, how
    // long a start at login waits for a tray to appear, how long a quit as the login service
    // waits for the service manager's stop before quitting by itself, how long a second start
    // waits for the running one to answer (and the running one for a silent caller), the
    // update check's transfer time-out and the longest it may take in all, the quiet time before the window frame is saved, and
    // how long a deactivation must last to count as leaving the program.
    ms nudgeInterval{300000};
    ms refreshInterval{180000};
    ms noticeDuration{6000};
    ms trayWait{5000};
    ms trayPoll{100};
    ms quitFallback{5000};
    // How long an end of the program (a quit, a signal, the session's end) with the state not on
    // disk waits for the account's upload before it goes on.
    ms finalUploadLimit{8000};
    // The running instance answers a later start once its own start-up is done, which a loaded
    // machine can stretch to several seconds.
    ms instanceReplyTimeout{10000};
    ms updateCheckTimeout{60000};
    ms updateCheckCeiling{75000};
    ms frameSaveDelay{400};
    ms activationSettle{300};

    // Notification cards: the slide into place (and the glide when a card above leaves), the
    // fade-out, and the least time a card stays, also after the pointer rested on it.
    ms cardSlide{220};
    ms cardFade{180};
    ms cardMinimumLifetime{350};

    // Notification cards: how long a card stays while the pointer is not on it.
    ms cardDuration{9000};

    // Conversation screen: the eased scroll to the newest message, and the easing of each
    // change of the dictation's level bars.
    ms conversationScrollAnimation{250};
    ms levelBarAnimation{140};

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
        scale(t.stateWriteRetryFirst);
        scale(t.stateWriteRetryLongest);
        scale(t.translatorInactivityTimeout);
        scale(t.serviceRequestTimeout);
        scale(t.serviceRequestDeadline);
        scale(t.serviceTimePerKilobyte);
        scale(t.requestCeiling);
        scale(t.stateTransferCeiling);
        for (ms *d : {&t.keyringAnswerLimit, &t.keyringQuitGrace, &t.wordLookupDelay, &t.dictationFinishDeadline, &t.dictationBarInterval,
                      &t.dictationFailureWindow, &t.nudgeInterval, &t.refreshInterval, &t.noticeDuration,
                      &t.trayWait, &t.trayPoll, &t.quitFallback, &t.finalUploadLimit, &t.instanceReplyTimeout,
                      &t.updateCheckTimeout, &t.updateCheckCeiling, &t.frameSaveDelay, &t.activationSettle,
                      &t.cardSlide, &t.cardFade, &t.cardMinimumLifetime, &t.cardDuration,
                      &t.conversationScrollAnimation, &t.levelBarAnimation})
            scale(*d);
        return t;
    }
};
