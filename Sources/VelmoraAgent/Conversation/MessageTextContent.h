// What one message's text view shows: the text, its word segments, the readings drawn above the
// words, the look and the colours. Built from a message without any widget.
#pragma once

#include "Models.h"
#include "Segments.h"
#include "Theme/AppColors.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QTextBoundaryFinder>

#include <optional>

// A pronunciation reading over a UTF-16 range of the text (never empty, always inside the text).
struct Reading {
    WordRange range;
    QString text;

    bool operator==(const Reading &) const = default;
};

struct MessageTextContent {
    QString messageId;
    QString text;
    QList<Segment> segments;
    QList<Reading> readings;
    QString language;
    TextSettings look;
    QColor textColor;
    QColor readingColor;
    QColor selectionColor;
    bool lookups = true;

    bool operator==(const MessageTextContent &) const = default;

    // The content of a message's bubble: segments from the glosses and the word breaker, readings
    // per word (per character in Chinese) when readings are on and the language has them, and the
    // colours of the sender's side.
    static MessageTextContent build(const ChatMessage &message, const QString &language,
                                    const TextSettings &look, bool showsReadings, bool lookups,
                                    bool mine, const AppColors &palette);
};

// The grapheme clusters of a text. Most units of most texts are clusters of their own; the
// boundary finder is only made for text around marks, joiners, surrogates and the like.
class GraphemeClusters {
public:
    explicit GraphemeClusters(const QString &text) : m_text(text) {}

    // The UTF-16 range of the cluster that holds the unit at index (inside the text).
    [[nodiscard]] WordRange around(qsizetype index);

private:
    [[nodiscard]] bool standsAlone(qsizetype index) const;

    const QString &m_text;
    std::optional<QTextBoundaryFinder> m_finder;
};

// The look as it is drawn: sizes and spacing kept within what fonts and line heights can take
// (text 6 to 72, line spacing 0.5 to 4, readings 4 to 48, gap 0 to 48). The stored settings are
// never changed by this.
TextSettings drawableLook(const TextSettings &look);
