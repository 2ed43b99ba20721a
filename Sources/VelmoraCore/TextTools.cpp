/*
 * Unicode text helpers built on ICU: white space tests, trimming and splitting on the Unicode
 * White_Space set, full case mapping and folding, and cutting text into grapheme clusters. The
 * case functions take a Qt path for pure ASCII text and otherwise hand the text to ICU through
 * mapCase. The grapheme functions share one character break iterator per thread. When ICU cannot
 * build that iterator, they treat each code point as one character. Every returned view points
 * into the caller's text.
 */
#include "TextTools.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <memory>

namespace TextTools {
namespace {

// One character break iterator per thread: ICU iterators are not thread-safe, and making one
// costs far more than using it.
icu::BreakIterator *characterIterator() {
    // Built on the first call in each thread; it stays null when ICU fails to create it, so every
    // caller checks for null.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            it.reset();
        return it;
    }();
    return iterator.get();
}

const UChar *uchars(QStringView text) {
    return reinterpret_cast<const UChar *>(text.utf16());
}

// Runs one of ICU's string case functions into a QString, growing the buffer once if needed.
template <typename Fn> QString mapCase(QStringView text, Fn fn) {
    if (text.isEmpty())
        return QString();
    // Eight spare units absorb small expansions such as "ß" to "SS". On overflow ICU reports the
    // exact length needed, so the second call always fits.
    QString out(text.size() + 8, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = fn(reinterpret_cast<UChar *>(out.data()), int32_t(out.size()), uchars(text),
                        int32_t(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(length);
        status = U_ZERO_ERROR;
        length = fn(reinterpret_cast<UChar *>(out.data()), int32_t(out.size()), uchars(text),
                    int32_t(text.size()), &status);
    }
    // When ICU fails for any other reason, the text comes back unchanged rather than empty.
    if (U_FAILURE(status))
        return text.toString();
    out.resize(length);
    return out;
}

bool isAsciiOnly(QStringView text) {
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

} // namespace

bool isWhitespace(char32_t codePoint) {
    return u_isUWhiteSpace(UChar32(codePoint));
}

QStringView trimmed(QStringView text) {
    // Every White_Space code point lies in the Basic Multilingual Plane.
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Only single UTF-16 units are tested; surrogate halves are never White_Space, so they end the
    // trimming.
    while (begin < end && isWhitespace(text[begin].unicode()))
        ++begin;
    while (end > begin && isWhitespace(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin);
}

QStringList splitOnWhitespace(QStringView text) {
    QStringList pieces;
    // A start of -1 means no piece is open. For example, " a  bc " opens at 1 and 4, closes at 2
    // and 6, and gives "a" and "bc".
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isWhitespace(text[i].unicode())) {
            if (start >= 0)
                pieces.append(text.sliced(start, i - start).toString());
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    if (start >= 0)
        pieces.append(text.sliced(start).toString());
    return pieces;
}

QString lowercased(QStringView text) {
    // For ASCII input, Qt's lowering matches ICU's, and skipping ICU avoids a buffer and a call.
    if (isAsciiOnly(text))
        return text.toString().toLower();
    return mapCase(text, [](UChar *dest, int32_t cap, const UChar *src, int32_t len, UErrorCode *st) {
        return u_strToLower(dest, cap, src, len, "", st);
    });
}

QString uppercased(QStringView text) {
    if (isAsciiOnly(text))
        return text.toString().toUpper();
    return mapCase(text, [](UChar *dest, int32_t cap, const UChar *src, int32_t len, UErrorCode *st) {
        return u_strToUpper(dest, cap, src, len, "", st);
    });
}

QString caseFolded(QStringView text) {
    // ASCII letters fold to their lowercase forms, so the same shortcut holds here.
    if (isAsciiOnly(text))
        return text.toString().toLower();
    return mapCase(text, [](UChar *dest, int32_t cap, const UChar *src, int32_t len, UErrorCode *st) {
        return u_strFoldCase(dest, cap, src, len, U_FOLD_CASE_DEFAULT, st);
    });
}

bool equalsIgnoringCase(QStringView a, QStringView b) {
    // Both sides are full-folded copies, so "Straße" and "STRASSE" both become "strasse" and
    // compare equal.
    return caseFolded(a) == caseFolded(b);
}

QList<QStringView> graphemes(QStringView text) {
    QList<QStringView> result;
    if (text.isEmpty())
        return result;
    icu::BreakIterator *it = characterIterator();
    if (!it) {
        // Without ICU's data every code point stands alone.
        for (qsizetype i = 0; i < text.size();) {
            // A high surrogate at the very end, or one without a partner, is taken as a one-unit
            // piece.
            const qsizetype n = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
            result.append(text.sliced(i, n));
            i += n;
        }
        return result;
    }
    // The UnicodeString aliases the caller's UTF-16 units, so the iterator's offsets are indices
    // into text.
    const icu::UnicodeString ustr(false, uchars(text), int32_t(text.size()));
    it->setText(ustr);
    int32_t start = it->first();
    // Each pair of neighbouring boundaries bounds one cluster; the last next() returns DONE.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        result.append(text.sliced(start, end - start));
    return result;
}

qsizetype graphemeCount(QStringView text) {
    if (text.isEmpty())
        return 0;
    icu::BreakIterator *it = characterIterator();
    if (!it)
        return graphemes(text).size();
    const icu::UnicodeString ustr(false, uchars(text), int32_t(text.size()));
    it->setText(ustr);
    qsizetype count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

QStringView graphemePrefix(QStringView text, qsizetype count) {
    if (count <= 0)
        return text.first(0);
    // A cluster spans at least one UTF-16 unit, so a count of at least the text's size covers all
    // of it.
    if (text.size() <= count)
        return text; // never more clusters than UTF-16 units
    icu::BreakIterator *it = characterIterator();
    if (!it) {
        const QList<QStringView> parts = graphemes(text);
        if (parts.size() <= count)
            return text;
        const QStringView last = parts.at(count - 1);
        // The prefix ends where the count-th cluster ends, measured from the text's start.
        return text.first(last.data() - text.data() + last.size());
    }
    const icu::UnicodeString ustr(false, uchars(text), int32_t(text.size()));
    it->setText(ustr);
    int32_t end = it->first();
    for (qsizetype i = 0; i < count; ++i) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE)
            return text;
        end = next;
    }
    return text.first(end);
}

} // namespace TextTools
