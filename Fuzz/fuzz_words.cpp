// Word breaks, romanized readings and message segments on any text with any glosses. The text
// comes as UTF-8 or, to reach lone surrogates, as raw UTF-16; U+0001 separates the message text
// from the glossed words and their glosses.
#include "FuzzInput.h"
#include "Romanizer.h"
#include "Segments.h"
#include "WordBreaks.h"

namespace {

// The selector byte picks a name by remainder over these sixteen, so adding or removing a name
// changes which inputs reach which language.
const QString languages[] = {
    QStringLiteral("Japanese"),  QStringLiteral("Russian"),    QStringLiteral("Ukrainian"),
    QStringLiteral("Bulgarian"), QStringLiteral("Belarusian"), QStringLiteral("Mandarin Chinese"),
    QStringLiteral("Cantonese"), QStringLiteral("Korean"),     QStringLiteral("Thai"),
    QStringLiteral("Arabic"),    QStringLiteral("Persian"),    QStringLiteral("Urdu"),
    QStringLiteral("Hindi"),     QStringLiteral("Greek"),      QStringLiteral("Hebrew"),
    QStringLiteral("English"),
};

// Passes ranges that are non-empty, each starting at or after the previous end, and none ending
// past length. For example, [0,3) then [3,5) in a text of 5 pass, while [0,3) then [2,4) fails as
// an overlap.
void checkRanges(const QList<WordRange> &ranges, qsizetype length) {
    qsizetype previousEnd = 0;
    for (const WordRange &range : ranges) {
        fuzz::require(range.length > 0 && range.location >= previousEnd && range.end() <= length,
                      "word ranges are non-empty, in order, apart and inside the text");
        previousEnd = range.end();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::Split input = fuzz::split(data, size);
    const QString &language = languages[input.selector % std::size(languages)];
    QString all;
    // Bit 0x80 is a multiple of 16, so it never changes the language chosen above. For example,
    // selector 0x83 gives Bulgarian in UTF-16 mode. In that mode the bytes are read as UTF-16
    // units with an odd trailing byte dropped, which keeps lone surrogates that UTF-8 decoding
    // would replace.
    if (input.selector & 0x80)
        all = QString(reinterpret_cast<const QChar *>(input.rest.data()), input.rest.size() / 2);
    else
        all = QString::fromUtf8(input.rest);

    const QStringList parts = all.split(QChar(1));
    const QString &text = parts.front();
    QList<WordGloss> glosses;
    // Parts after the text pair up as word and gloss. For example, "abc\1a\1x\1b" gives text "abc"
    // and one gloss (a, x), and the unpaired trailing "b" is dropped by the bound.
    for (qsizetype i = 1; i + 1 < parts.size(); i += 2)
        glosses.append(WordGloss{parts[i], parts[i + 1]});

    const QList<WordRange> ranges = WordBreaks::ranges(text, language);
    checkRanges(ranges, text.size());
    const QStringList words = WordBreaks::words(text, language);
    // words and ranges must agree in count for the same text and language.
    fuzz::require(words.size() == ranges.size(), "one word per range");

    // Romanization may decline with no value, but any reading it does return must be non-empty.
    if (const std::optional<QString> reading = Romanizer::romanize(text, language))
        fuzz::require(!reading->isEmpty(), "a reading is never empty");
    if (!words.isEmpty())
        (void)Romanizer::romanize(words.front(), language);

    // The callback splits the gaps between glossed words. Its ranges are checked against the gap's
    // own size because they are offsets into the gap, not into text.
    const QList<Segment> segments = Segments::build(text, glosses, [&](QStringView gap) {
        const QList<WordRange> gapRanges = WordBreaks::ranges(gap, language);
        checkRanges(gapRanges, gap.size());
        return gapRanges;
    });
    qsizetype previousStart = 0;
    qsizetype glossedEnd = 0;
    // Segments must be sorted by start and may overlap, except glossed segments, which must not
    // overlap one another; glossedEnd tracks the end of the last glossed one.
    for (const Segment &segment : segments) {
        fuzz::require(segment.start() >= previousStart && segment.start() < segment.end() &&
                          segment.end() <= text.size(),
                      "segments are non-empty, sorted and inside the text");
        previousStart = segment.start();
        if (segment.gloss()) {
            fuzz::require(segment.start() >= glossedEnd, "glossed segments never overlap");
            glossedEnd = segment.end();
        }
        // The segment found at either end need not be this segment itself; some segment must
        // merely cover each position.
        fuzz::require(Segments::at(segments, segment.start()).has_value(),
                      "a segment's start finds a segment");
        fuzz::require(Segments::at(segments, segment.end() - 1).has_value(),
                      "a segment's last unit finds a segment");
    }
    // Positions -1 and text.size() lie outside the text, so no segment may be found there.
    fuzz::require(!Segments::at(segments, -1) && !Segments::at(segments, text.size()),
                  "nothing before or after the text");
    return 0;
}
