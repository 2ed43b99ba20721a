/*
 * Turns a block of 16-bit samples into a 0 to 1 level: RMS in dBFS, mapped linearly from -50 to
 * -10.
 */
#include "Dictation/AudioSource.h"

#include <algorithm>
#include <cmath>

float audioLevel(const qint16 *samples, qsizetype count) {
    if (!samples || count <= 0)
        return 0.0f;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double s = double(samples[i]) / 32768.0;
        sum += s * s;
    }
    const double rms = std::sqrt(sum / double(count));
    // The 0.00001 floor (-100 dB) keeps log10 finite on silence; an RMS of 0.01 gives -40 dB and
    // so 0.25.
    const double decibels = 20.0 * std::log10(std::max(rms, 0.00001));
    return float(std::clamp((decibels + 50.0) / 40.0, 0.0, 1.0));
}
