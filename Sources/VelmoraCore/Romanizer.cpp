#include "Romanizer.h"

#include "Models.h"
#include "TextTools.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>

namespace Romanizer {
namespace {

// Transliterators by transform ID, one set per thread: making one takes milliseconds, and they
// are not thread-safe. A transform ICU cannot make is remembered as null.
icu::Transliterator *transliterator(const QString &id) {
    thread_local std::map<QString, std::unique_ptr<icu::Transliterator>> cache;
    auto it = cache.find(id);
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        const icu::UnicodeString icuID(false, reinterpret_cast<const UChar *>(id.utf16()),
                                       int32_t(id.size()));
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance(icuID, UTRANS_FORWARD, parseError, status));
        if (U_FAILURE(status))
            made.reset();
        it = cache.emplace(id, std::move(made)).first;
    }
    return it->second.get();
}

bool containsIdeograph(QStringView text) {
    const char16_t *units = text.utf16();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        char32_t c = units[i++];
        if (QChar::isHighSurrogate(c) && i < size && QChar::isLowSurrogate(units[i]))
            c = QChar::surrogateToUcs4(char16_t(c), units[i++]);
        if (u_hasBinaryProperty(UChar32(c), UCHAR_IDEOGRAPHIC))
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> transformID(QStringView language) {
    if (!supportsRomanization(language))
        return std::nullopt;
    QString key = languageKey(language);
    if (key == u"japanese")
        return QStringLiteral("Hiragana-Latin; Katakana-Latin");
    if (key == u"russian" || key == u"ukrainian" || key == u"bulgarian" || key == u"belarusian") {
        key[0] = key[0].toUpper();
        return key + QStringLiteral("-Latin/BGN");
    }
    return QStringLiteral("Any-Latin");
}

std::optional<QString> romanize(QStringView text, QStringView language) {
    const std::optional<QString> id = transformID(language);
    if (!id || text.isEmpty())
        return std::nullopt;
    icu::Transliterator *transform = transliterator(*id);
    if (!transform)
        transform = transliterator(QStringLiteral("Any-Latin"));
    if (!transform)
        return std::nullopt;

    icu::UnicodeString buffer(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
    transform->transliterate(buffer);
    const QStringView output(reinterpret_cast<const char16_t *>(buffer.getBuffer()),
                             qsizetype(buffer.length()));
    const QStringView reading = TextTools::trimmed(output);
    if (reading.isEmpty() || reading == TextTools::trimmed(text) || containsIdeograph(reading))
        return std::nullopt;
    return reading.toString();
}

} // namespace Romanizer
