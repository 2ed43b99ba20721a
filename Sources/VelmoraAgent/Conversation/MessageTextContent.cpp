#include "MessageTextContent.h"

#include "Romanizer.h"
#include "WordBreaks.h"

#include <QTextBoundaryFinder>

#include <cmath>

namespace {

double clampedOr(double value, double low, double high, double fallback)
{
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, low, high);
}

// The UTF-16 ranges of the grapheme clusters of [start, end), each taken whole.
QList<WordRange> clusterRanges(QTextBoundaryFinder &finder, qsizetype start, qsizetype end)
{
    QList<WordRange> ranges;
    qsizetype index = start;
    while (index < end) {
        finder.setPosition(index);
        qsizetype clusterStart = index;
        if (!finder.isAtBoundary()) {
            const qsizetype previous = finder.toPreviousBoundary();
            clusterStart = previous < 0 ? 0 : previous;
            finder.setPosition(index);
        }
        qsizetype clusterEnd = finder.toNextBoundary();
        if (clusterEnd < 0 || clusterEnd <= index)
            clusterEnd = index + 1;
        ranges.append(WordRange{clusterStart, clusterEnd - clusterStart});
        index = clusterEnd;
    }
    return ranges;
}

} // namespace

TextSettings drawableLook(const TextSettings &look)
{
    const TextSettings defaults;
    TextSettings drawn;
    drawn.textSize = clampedOr(look.textSize, 6.0, 72.0, defaults.textSize);
    drawn.lineSpacing = clampedOr(look.lineSpacing, 0.5, 4.0, defaults.lineSpacing);
    drawn.readingSize = clampedOr(look.readingSize, 4.0, 48.0, defaults.readingSize);
    drawn.readingGap = clampedOr(look.readingGap, 0.0, 48.0, defaults.readingGap);
    return drawn;
}

MessageTextContent MessageTextContent::build(const ChatMessage &message, const QString &language,
                                             const TextSettings &look, bool showsReadings,
                                             bool lookups, bool mine, const AppColors &palette)
{
    MessageTextContent content;
    content.messageId = message.id;
    content.text = message.text;
    content.language = language;
    content.look = look;
    content.lookups = lookups;
    if (mine) {
        content.textColor = QColor(Qt::white);
        content.readingColor = QColor::fromRgbF(1, 1, 1, 0.75f);
        content.selectionColor = QColor::fromRgbF(1, 1, 1, 0.3f);
    } else {
        content.textColor = palette.text;
        content.readingColor = palette.secondary;
        QColor selection = palette.accent;
        selection.setAlphaF(0.25f);
        content.selectionColor = selection;
    }

    content.segments = Segments::build(message.text, message.words, [&language](QStringView text) {
        return WordBreaks::ranges(text, language);
    });

    if (!showsReadings || !supportsRomanization(language))
        return content;

    const QString &text = message.text;
    const bool perCharacter = languageKey(language) == QLatin1String("chinese");
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    for (const Segment &segment : content.segments) {
        const qsizetype start = std::max<qsizetype>(0, segment.start());
        const qsizetype end = std::min<qsizetype>(text.size(), segment.end());
        if (start >= end)
            continue;
        const QList<WordRange> ranges = perCharacter ? clusterRanges(clusters, start, end)
                                                     : QList<WordRange>{WordRange{start, end - start}};
        for (const WordRange &range : ranges) {
            std::optional<QString> reading =
                Romanizer::romanize(QStringView(text).mid(range.location, range.length), language);
            if (reading)
                content.readings.append(Reading{range, *reading});
        }
    }
    return content;
}
