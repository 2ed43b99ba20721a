// The level of a block of microphone samples, and the hand-over of levels from the audio thread
// to the GUI thread. Header-only: the program and the dictation module each compile their own.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

// The level of a block of samples, 0...1: the root mean square of the samples scaled to -1...1, in
// decibels, mapped so that -50 dBFS and below give 0 and -10 dBFS and above give 1.
inline float audioLevel(const qint16 *samples, qsizetype count) {
    if (!samples || count <= 0)
        return 0.0f;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double s = double(samples[i]) / 32768.0;
        sum += s * s;
    }
    const double rms = std::sqrt(sum / double(count));
    const double decibels = 20.0 * std::log10(std::max(rms, 0.00001));
    return float(std::clamp((decibels + 50.0) / 40.0, 0.0, 1.0));
}

// Collects block levels on the audio thread and hands the loudest of them to the GUI thread no more
// often than the level bars can use them: a bar takes the loudest level heard since the bar before
// it, and bars come at most once per interval, so one delivery per interval carries everything a
// bar needs while the GUI thread wakes for a third of the blocks or fewer.
//
// offer() runs on the audio thread and never waits; it says when a delivery should be posted.
// take() runs on the GUI thread when that delivery arrives.
class LevelMailbox {
public:
    using Clock = std::chrono::steady_clock;

    // Set before the mailbox is handed to the audio thread; one mailbox serves one session.
    void setInterval(std::chrono::nanoseconds interval) { m_interval = interval; }

    // Remembers the level; true when the caller should post a delivery now.
    [[nodiscard]] bool offer(float level, Clock::time_point now) {
        float loudest = m_loudest.load(std::memory_order_relaxed);
        while (level > loudest &&
               !m_loudest.compare_exchange_weak(loudest, level, std::memory_order_release, std::memory_order_relaxed)) {
        }
        if (m_lastPost && now - *m_lastPost < m_interval)
            return false;
        // A delivery that the GUI thread has not taken yet carries this level as well.
        if (m_posted.exchange(true, std::memory_order_acq_rel))
            return false;
        m_lastPost = now;
        return true;
    }

    // The loudest level since the last delivery; none when nothing new was heard.
    [[nodiscard]] std::optional<float> take() {
        m_posted.store(false, std::memory_order_release);
        const float loudest = m_loudest.exchange(-1.0f, std::memory_order_acq_rel);
        if (loudest < 0)
            return std::nullopt;
        return loudest;
    }

private:
    std::chrono::nanoseconds m_interval{0};
    std::optional<Clock::time_point> m_lastPost; // audio thread only
    std::atomic<float> m_loudest{-1.0f};
    std::atomic<bool> m_posted{false};
};
