/*
 * Splits a message text into word ranges with ICU's word break iterator and keeps only tokens that
 * hold a letter or number. ranges takes a locale hint from naturalLanguage (the root locale when
 * there is none) and picks the iterator for that hint. It runs the iterator over the caller's
 * UTF-16 buffer in place, without copying. Afterwards it points the iterator at an empty text, so
 * the iterator kept for the thread holds nothing of the caller's. words slices the same ranges
 * into strings.
 */
#include "WordBreaks.h"

#include "Models.h"
#include "PerThread.h"
#include "TextTools.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

namespace WordBreaks {
namespace {

// Word iterators by locale, one set per thread: ICU iterators are not thread-safe, and making
// one costs far more than running it over a message.
icu::BreakIterator *wordIterator(const QString &hint) {
    // When the locale or the iterator fails to build, the returned pointer is empty, and ranges
    // treats a null iterator as a text with no words.
    return madeOncePerThread<icu::BreakIterator>(hint, [&] {
        UErrorCode status = U_ZERO_ERROR;
        // An empty hint selects the root locale, whose default word rules split at spaces and
        // punctuation.
        const icu::Locale locale =
            hint.isEmpty() ? icu::Locale::getRoot() : icu::Locale::forLanguageTag(hint.toStdString(), status);
        std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createWordInstance(locale, status));
        if (U_FAILURE(status))
            iterator.reset();
        return iterator;
    });
}

} // namespace

std::optional<QString> naturalLanguage(QStringView language) {
    // Only these four keys produce a hint, so a language such as "Spanish" gets none and falls
    // back to the root locale.
    const QString key = languageKey(language);
    if (key == u"chinese")
        return QStringLiteral("zh-Hans");
    if (key == u"japanese")
        return QStringLiteral("ja");
    if (key == u"korean")
        return QStringLiteral("ko");
    if (key == u"thai")
        return QStringLiteral("th");
    return std::nullopt;
}

bool containsLetterOrNumber(QStringView text) {
    // Tests each code point's general category mask against every letter and number category. "3"
    // or "é" count as a word, while "…" or "🙂" on its own does not.
    return TextTools::anyCodePoint(
        text, [](char32_t c) { return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; });
}

QList<WordRange> ranges(QStringView text, QStringView language) {
    QList<WordRange> result;
    if (text.isEmpty())
        return result;
    icu::BreakIterator *iterator = wordIterator(naturalLanguage(language).value_or(QString()));
    if (!iterator)
        return result;

    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    // The QString's UTF-16 units are wrapped where they lie, so ICU's boundary offsets are UTF-16
    // indices and can be passed straight to QStringView::sliced.
    utext_openUChars(&utext, reinterpret_cast<const UChar *>(text.utf16()), int64_t(text.size()), &status);
    iterator->setText(&utext, status);
    if (U_SUCCESS(status)) {
        int32_t start = iterator->first();
        // Each pair of neighbouring boundaries is one token. For "Hi, you" the tokens are "Hi",
        // ",", " " and "you", and only {0,2} and {4,3} are kept.
        for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
             start = end, end = iterator->next()) {
            const QStringView token = text.sliced(start, end - start);
            if (containsLetterOrNumber(token))
                result.append(WordRange{start, end - start});
        }
    }
    // The iterator keeps a shallow clone of the UText: point it away from the caller's text.
    static const UChar empty[1] = {0};
    // A separate status is used so that a failure above does not stop the iterator from being
    // reset.
    UErrorCode resetStatus = U_ZERO_ERROR;
    UText blank = UTEXT_INITIALIZER;
    utext_openUChars(&blank, empty, 0, &resetStatus);
    iterator->setText(&blank, resetStatus);
    utext_close(&blank);
    utext_close(&utext);
    return result;
}

QStringList words(QStringView text, QStringView language) {
    QStringList result;
    for (const WordRange &range : ranges(text, language))
        result.append(text.sliced(range.location, range.length).toString());
    return result;
}

} // namespace WordBreaks
