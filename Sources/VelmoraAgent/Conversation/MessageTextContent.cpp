/*
 * Builds what a MessageTextView draws for one message: its text, colours chosen by whether the
 * message is mine, its word segments and, when readings are wanted and the language supports
 * romanization, a reading for each segment, or for each character cluster in Chinese. Readings are
 * remembered process-wide per language key and word. GraphemeClusters tries a cheap test of
 * neighbouring units first and builds a QTextBoundaryFinder only on first need. drawableLook
 * clamps text settings into the ranges that are drawn.
 */
#include "MessageTextContent.h"

#include "Romanizer.h"
#include "WordBreaks.h"

#include <QHash>
#include <QTextBoundaryFinder>

#include <cmath>

namespace {

// NaN and infinities take the fallback; other values are clamped. A text size of 100 becomes 72,
// and NaN becomes the default.
double clampedOr(double value, double low, double high, double fallback)
{
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, low, high);
}

// A unit that may join the unit before or after it into one grapheme cluster.
bool mayCombine(char16_t unit)
{
    // Below U+0300 only CR and LF count as combining, since CR LF forms one cluster; every other
    // unit there stands alone.
    if (unit < 0x0300)
        return unit == u'\r' || unit == u'\n';
    // Besides marks and format characters by category, surrogates and the listed ranges and code
    // points count as possibly combining.
    if (QChar::isSurrogate(unit) || (unit >= 0x1100 && unit <= 0x11FF) || (unit >= 0xA960 && unit <= 0xA97F) ||
        (unit >= 0xD7B0 && unit <= 0xD7FF) || unit == 0x0E33 || unit == 0x0EB3)
        return true;
    switch (QChar::category(char32_t(unit))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return true;
    default:
        return false;
    }
}

// The reading of a word in a language (by its key), remembered: conversations repeat their words,
// and working out the transform for every word costs more than finding it again. The memory is
// bounded by starting afresh.
std::optional<QString> readingOf(QStringView word, const QString &languageKey)
{
    // Allocated once and never deleted, so it is still there whenever a reading is asked for.
    static auto *readings = new QHash<QString, std::optional<QString>>;
    QString key;
    key.reserve(languageKey.size() + 1 + word.size());
    key.append(languageKey).append(QChar(u'\x1f')).append(word);
    const auto found = readings->constFind(key);
    if (found != readings->cend())
        return *found;
    std::optional<QString> reading = Romanizer::romanize(word, languageKey);
    // At 8192 entries the whole cache is cleared before the insert. Missing readings are cached
    // too, so a word without a reading is not romanized again.
    if (readings->size() >= 8192)
        readings->clear();
    readings->insert(key, reading);
    return reading;
}

} // namespace

bool GraphemeClusters::standsAlone(qsizetype index) const
{
    // Marks, joiners, prepended signs, surrogates, conjoining jamo and CR LF combine with their
    // neighbours; a unit with neither of them on either side is a cluster by itself.
    if (mayCombine(m_text.at(index).unicode()))
        return false;
    // A unit followed by a combining mark is not alone: for index 2 with a mark at 3, this returns
    // false.
    return index + 1 >= m_text.size() || !mayCombine(m_text.at(index + 1).unicode());
}

WordRange GraphemeClusters::around(qsizetype index)
{
    const qsizetype size = m_text.size();
    // The unit before must not combine either, because the unit could join it; only then is the
    // cluster this single unit.
    if (standsAlone(index) && (index == 0 || !mayCombine(m_text.at(index - 1).unicode())))
        return WordRange{index, 1};
    if (!m_finder)
        m_finder.emplace(QTextBoundaryFinder::Grapheme, m_text);
    QTextBoundaryFinder &finder = *m_finder;
    finder.setPosition(index);
    qsizetype start = index;
    // Inside a cluster the start steps back to the previous boundary, and -1 (none) is clamped to
    // 0. setPosition is needed again because that step moved the finder.
    if (!finder.isAtBoundary()) {
        start = std::max<qsizetype>(0, finder.toPreviousBoundary());
        finder.setPosition(index);
    }
    qsizetype end = finder.toNextBoundary();
    // With no next boundary (-1), or none past index, the cluster takes one unit, capped at the
    // text size.
    if (end <= index)
        end = std::min(index + 1, size);
    return WordRange{start, end - start};
}

TextSettings drawableLook(const TextSettings &look)
{
    const TextSettings defaults;
    TextSettings drawn;
    // Only these four fields are carried over; every other field keeps TextSettings' defaults.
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

    // The segments come from the text and the message's own words, with WordBreaks for the
    // language passed in as the breaker.
    content.segments = Segments::build(message.text, message.words, [&language](QStringView text) {
        return WordBreaks::ranges(text, language);
    });

    // Without readings the content still carries its segments and colours.
    if (!showsReadings || !supportsRomanization(language))
        return content;

    const QString &text = message.text;
    const QString key = languageKey(language);
    const bool perCharacter = key == QLatin1String("chinese");
    GraphemeClusters clusters(text);
    content.readings.reserve(perCharacter ? text.size() : content.segments.size());
    const auto addReading = [&](qsizetype start, qsizetype end) {
        if (std::optional<QString> reading = readingOf(QStringView(text).sliced(start, end - start), key))
            content.readings.append(Reading{WordRange{start, end - start}, *std::move(reading)});
    };
    for (const Segment &segment : content.segments) {
        // Segment bounds are clamped to the text, and a segment left empty gets no reading.
        const qsizetype start = std::max<qsizetype>(0, segment.start());
        const qsizetype end = std::min<qsizetype>(text.size(), segment.end());
        if (start >= end)
            continue;
        if (!perCharacter) {
            addReading(start, end);
            continue;
        }
        // Each character of a Chinese word has its own reading: its whole cluster, once.
        for (qsizetype index = start; index < end;) {
            const WordRange cluster = clusters.around(index);
            // The max moves the index forward by at least one unit. A reading takes the cluster's
            // range, which can begin before the segment if the segment starts inside a cluster.
            const qsizetype to = std::max(cluster.end(), index + 1);
            addReading(cluster.location, to);
            index = to;
        }
    }
    return content;
}
