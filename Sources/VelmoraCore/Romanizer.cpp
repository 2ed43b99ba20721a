#include "Romanizer.h"

#include "Models.h"
#include "PerThread.h"
#include "TextTools.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <QHash>

#include <memory>

namespace Romanizer {
namespace {

// Transliterators by transform ID, one set per thread: making one takes milliseconds, and they
// are not thread-safe. A transform ICU cannot make is remembered as null.
icu::Transliterator *transliterator(const QString &id) {
    return madeOncePerThread<icu::Transliterator>(id, [&] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        const icu::UnicodeString icuID(false, reinterpret_cast<const UChar *>(id.utf16()),
                                       int32_t(id.size()));
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance(icuID, UTRANS_FORWARD, parseError, status));
        if (U_FAILURE(status))
            made.reset();
        return made;
    });
}

// Readings already made on this thread, by transform and text. Some transforms are slow (Han to
// pinyin takes tens of microseconds a word) and conversations repeat their words, so this saves
// most of the work of laying messages out again. The memory is bounded by starting afresh.
struct Memo {
    static constexpr qsizetype limit = 8192;
    QHash<QString, std::optional<QString>> readings;
};

Memo &memo() {
    thread_local Memo m;
    return m;
}

bool containsIdeograph(QStringView text) {
    return TextTools::anyCodePoint(
        text, [](char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_IDEOGRAPHIC); });
}

std::optional<QString> transliterate(QStringView text, const QString &id) {
    icu::Transliterator *transform = transliterator(id);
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
    const QString key = *id + QChar(u'\x1f') + text;
    Memo &remembered = memo();
    const auto found = remembered.readings.constFind(key);
    if (found != remembered.readings.constEnd())
        return *found;
    std::optional<QString> reading = transliterate(text, *id);
    if (remembered.readings.size() >= Memo::limit)
        remembered.readings.clear();
    remembered.readings.insert(key, reading);
    return reading;
}

void forgetReadings() {
    memo().readings.clear();
}

void prepare(const QStringList &languages) {
    for (const QString &language : languages) {
        if (const std::optional<QString> id = transformID(language))
            transliterator(*id); // kept by this thread until it ends; ICU keeps what it compiled
    }
}

} // namespace Romanizer
