// Unicode text helpers shared by the records, the prompts and the repository.
//
// White space is the full Unicode White_Space set (blanks, tabs, line breaks, the no-break space,
// the ideographic space and the like). Case mapping and folding are full and independent of the
// locale ("ß" upper-cases to "SS"). A "character" is a user-perceived character (an extended
// grapheme cluster), never a UTF-16 unit.
#pragma once

#include <QChar>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace TextTools {

bool isWhitespace(char32_t codePoint);

// The text without white space at both ends.
QStringView trimmed(QStringView text);

// The pieces between runs of white space, without empty pieces.
QStringList splitOnWhitespace(QStringView text);

QString lowercased(QStringView text);
QString uppercased(QStringView text);
QString caseFolded(QStringView text);
// Equality when letter case is ignored (both sides case-folded).
bool equalsIgnoringCase(QStringView a, QStringView b);

// The number of user-perceived characters.
qsizetype graphemeCount(QStringView text);
// The first `count` user-perceived characters of the text (the whole text when it has fewer).
QStringView graphemePrefix(QStringView text, qsizetype count);
// The text cut into user-perceived characters, in order.
QList<QStringView> graphemes(QStringView text);

// True when some code point of the text satisfies the predicate; a lone surrogate is passed on as
// itself.
template <typename Predicate> bool anyCodePoint(QStringView text, Predicate predicate) {
    const char16_t *units = text.utf16();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        char32_t c = units[i++];
        if (QChar::isHighSurrogate(c) && i < size && QChar::isLowSurrogate(units[i]))
            c = QChar::surrogateToUcs4(char16_t(c), units[i++]);
        if (predicate(c))
            return true;
    }
    return false;
}

} // namespace TextTools
