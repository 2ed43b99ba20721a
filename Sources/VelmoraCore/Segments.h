// The spans of a message text that the conversation view draws and hit-tests: the glossed words,
// and the other words between them. Offsets are UTF-16 code units of the text.
#pragma once

#include "Models.h"
#include "WordBreaks.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <functional>
#include <optional>

class Segment {
public:
    Segment(qsizetype start, qsizetype end, std::optional<QString> gloss = std::nullopt)
        : m_start(start), m_end(end), m_gloss(std::move(gloss)) {}

    [[nodiscard]] qsizetype start() const { return m_start; }
    [[nodiscard]] qsizetype end() const { return m_end; }
    // The translation of a glossed word; none for a word without gloss.
    [[nodiscard]] const std::optional<QString> &gloss() const { return m_gloss; }
    [[nodiscard]] WordRange range() const { return WordRange{m_start, m_end - m_start}; }

    bool operator==(const Segment &) const = default;

private:
    qsizetype m_start;
    qsizetype m_end;
    std::optional<QString> m_gloss;
};

namespace Segments {

// Cuts a text into word ranges, e.g. [language](QStringView t) { return WordBreaks::ranges(t, language); }.
using BreakWords = std::function<QList<WordRange>(QStringView)>;

// The segments of a message, sorted by start. Each gloss takes the next occurrence of its word
// (exact, case-sensitive) after the previous glossed word; a gloss whose word is not found is
// skipped. The text between glossed words is cut by breakWords, gap by gap.
QList<Segment> build(QStringView text, const QList<WordGloss> &words, const BreakWords &breakWords);

// The first segment that contains the offset (start <= offset < end), or none.
std::optional<Segment> at(const QList<Segment> &segments, qsizetype offset);

} // namespace Segments
