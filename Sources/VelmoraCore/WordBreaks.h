// Word ranges of a message text, from ICU's word break iterator.
//
// Offsets and lengths are UTF-16 code units of the text (the units of QString), never bytes or
// code points. Every function is pure and may run on any thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// A span of a text as a UTF-16 location and length.
struct WordRange {
    qsizetype location = 0;
    qsizetype length = 0;

    [[nodiscard]] qsizetype end() const { return location + length; }
    bool operator==(const WordRange &) const = default;
};

namespace WordBreaks {

// The tokenizer hint for a language written without spaces between words: "zh-Hans" for Chinese,
// "ja", "ko", "th"; none for every other language.
std::optional<QString> naturalLanguage(QStringView language);

// The ranges of the words of the text, in text order: the tokenizer's tokens that hold a letter
// or a number (spaces, punctuation and symbols such as emoji are left out).
QList<WordRange> ranges(QStringView text, QStringView language);

// The text of each word range, in text order, duplicates kept.
QStringList words(QStringView text, QStringView language);

// True when some character of the text is a Unicode letter or number.
bool containsLetterOrNumber(QStringView text);

} // namespace WordBreaks
