// The web translator's two answers: a lookup object and a batch array. Whatever arrives, a lookup
// gives a trimmed, non-empty translation with at most three alternatives, and a batch one trimmed
// entry per word, or nothing.
#include "FreeTranslator.h"
#include "FuzzInput.h"

#include <QJsonArray>
#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView body = fuzz::bytes(data, size);

    if (const std::optional<Meaning> meaning = FreeTranslator::parseLookup(body, u"casa")) {
        fuzz::require(!meaning->text.isEmpty() && meaning->text == meaning->text.trimmed(),
                      "a translation is trimmed and not empty");
        fuzz::require(meaning->alternatives.size() <= 3, "at most three alternatives");
    }

    // The batch answer must have exactly as many elements as words were sent.
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray());
    const qsizetype count = document.isArray() ? document.array().size() : 1;
    if (const std::optional<QStringList> many = FreeTranslator::parseMany(body, count)) {
        fuzz::require(many->size() == count, "one translation per word");
        for (const QString &translation : *many)
            fuzz::require(translation == translation.trimmed(), "translations are trimmed");
    }
    fuzz::require(!FreeTranslator::parseMany(body, count + 1), "a batch of another length is unreadable");
    return 0;
}
