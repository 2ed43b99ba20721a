#include "Segments.h"

#include <algorithm>

namespace Segments {

QList<Segment> build(QStringView text, const QList<WordGloss> &words, const BreakWords &breakWords) {
    QList<Segment> glossed;
    qsizetype cursor = 0;
    for (const WordGloss &word : words) {
        const qsizetype found = text.indexOf(word.text, cursor, Qt::CaseSensitive);
        if (found < 0 || word.text.isEmpty())
            continue;
        glossed.append(Segment(found, found + word.text.size(), word.gloss));
        cursor = found + word.text.size();
    }

    // The walk ends with an empty span at the end of the text, so the words after the last
    // glossed word are reached as the last gap.
    QList<Segment> boundaries = glossed;
    boundaries.append(Segment(text.size(), text.size()));

    QList<Segment> result = glossed;
    qsizetype gapStart = 0;
    for (const Segment &span : std::as_const(boundaries)) {
        const QStringView gap = text.sliced(gapStart, std::max<qsizetype>(span.start() - gapStart, 0));
        // A gap of blanks and punctuation cannot hold a word, whatever the tokenizer makes of it.
        if (span.start() > gapStart && WordBreaks::containsLetterOrNumber(gap)) {
            for (const WordRange &range : breakWords(gap)) {
                if (range.location < 0 || range.length <= 0 || range.end() > gap.size())
                    continue;
                if (WordBreaks::containsLetterOrNumber(gap.sliced(range.location, range.length)))
                    result.append(Segment(gapStart + range.location, gapStart + range.end()));
            }
        }
        gapStart = std::max(gapStart, span.end());
    }

    std::stable_sort(result.begin(), result.end(),
                     [](const Segment &a, const Segment &b) { return a.start() < b.start(); });
    return result;
}

std::optional<Segment> at(const QList<Segment> &segments, qsizetype offset) {
    for (const Segment &segment : segments) {
        if (segment.start() <= offset && offset < segment.end())
            return segment;
    }
    return std::nullopt;
}

} // namespace Segments
