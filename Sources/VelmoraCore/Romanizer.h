// Latin-script readings of words in languages not written in Latin script, from ICU transforms.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

namespace Romanizer {

// The ICU transform used for a language: "Hiragana-Latin; Katakana-Latin" for Japanese (kana
// only), "<Language>-Latin/BGN" for Russian, Ukrainian, Bulgarian and Belarusian, "Any-Latin" for
// the other romanizable languages; none for a language without readings.
std::optional<QString> transformID(QStringView language);

// The Latin reading of the text (usually one word), or none: for a language without readings,
// when the transform gives nothing, changes nothing, or leaves an ideographic character behind.
// Readings are remembered per thread (up to a bound), so repeated words cost a look-up.
std::optional<QString> romanize(QStringView text, QStringView language);

// Drops the readings this thread remembers.
void forgetReadings();

// Builds the transforms of these languages on the calling thread: ICU keeps what it compiled for
// the whole process, so the first reading on any other thread
// then costs a fraction of a millisecond instead of tens (Chinese: over a hundred). Meant for a
// thread of its own at start-up.
void prepare(const QStringList &languages);

} // namespace Romanizer
