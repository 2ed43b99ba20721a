/*
 * Talks to a web translation service through two endpoints. lookup sends one text as a GET query
 * and turns the JSON object it gets back into a Meaning; translateMany posts the words as a form
 * body and expects back a JSON array of the same length. Both go through fetch, which turns off
 * cookies and caching, bounds the time and answer size, and throws a TransportError when no HTTP
 * status came or a FreeTranslatorException otherwise. The network manager is made on first use.
 * stop sets a flag that fetch checks before every request, then aborts the replies under way.
 * Language names become service codes through a fixed table; an unknown source becomes "auto" and
 * an unknown target "en".
 */
#include "FreeTranslator.h"

#include "BoundedTransfer.h"
#include "BuildConfig.h"
#include "TextTools.h"
#include "TransportError.h"

#include <QCoroNetworkReply>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>

namespace {

// Built once, on the first call, by a function-local static, and looked up with whatever
// languageKey returns; the two-letter passthrough in languageCode covers codes not listed here.
const QHash<QString, QString> &codeTable() {
    static const QHash<QString, QString> table = [] {
        const char *const pairs[][2] = {
            {"english", "en"},   {"portuguese", "pt"}, {"spanish", "es"},      {"french", "fr"},
            {"german", "de"},    {"italian", "it"},    {"dutch", "nl"},        {"russian", "ru"},
            {"ukrainian", "uk"}, {"polish", "pl"},     {"czech", "cs"},        {"slovak", "sk"},
            {"swedish", "sv"},   {"norwegian", "no"},  {"danish", "da"},       {"finnish", "fi"},
            {"greek", "el"},     {"turkish", "tr"},    {"romanian", "ro"},     {"hungarian", "hu"},
            {"bulgarian", "bg"}, {"croatian", "hr"},   {"serbian", "sr"},      {"arabic", "ar"},
            {"hebrew", "iw"},    {"persian", "fa"},    {"hindi", "hi"},        {"urdu", "ur"},
            {"bengali", "bn"},   {"thai", "th"},       {"vietnamese", "vi"},   {"indonesian", "id"},
            {"malay", "ms"},     {"filipino", "tl"},   {"swahili", "sw"},      {"japanese", "ja"},
            {"korean", "ko"},    {"chinese", "zh-CN"}, {"cantonese", "zh-TW"},
        };
        QHash<QString, QString> t;
        for (const auto &pair : pairs)
            t.insert(QString::fromLatin1(pair[0]), QString::fromLatin1(pair[1]));
        return t;
    }();
    return table;
}

// A query value with every character but the unreserved ones (A-Z a-z 0-9 - . _ ~) percent-encoded,
// so that "+" reaches the service as %2B and not as a space.
QByteArray queryValue(QStringView value) {
    return QUrl::toPercentEncoding(value.toString());
}

// The host's trailing slashes are chopped first, so a host path of "/" plus "/translate_a/single"
// gives "/translate_a/single", not "//translate_a/single". The query is a list rather than a map,
// so a repeated name such as the two "dt" entries keeps both values in order.
QUrl endpoint(const QUrl &host, const QString &path, const QList<std::pair<const char *, QString>> &query) {
    QUrl url = host;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
    QByteArray encoded;
    for (const auto &[name, value] : query) {
        if (!encoded.isEmpty())
            encoded += '&';
        encoded += QByteArray(name) + '=' + queryValue(value);
    }
    // The text is already percent-encoded, so it is handed over as it is; decoding it here would
    // turn %2B back into a "+" that the service reads as a space.
    url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    return url;
}

QString trimmedString(const QString &text) {
    return TextTools::trimmed(text).toString();
}

} // namespace

// Each enumerator has its message; the line after the switch covers a value outside the enum.
const char *FreeTranslatorException::what() const noexcept {
    switch (m_error) {
    case FreeTranslatorError::unavailable:
        return "The translation service is unavailable.";
    case FreeTranslatorError::unreadable:
        return "The translation service's answer could not be read.";
    case FreeTranslatorError::noTranslation:
        return "The translation service found no translation.";
    }
    return "The translation failed.";
}

FreeTranslator::Hosts FreeTranslator::Hosts::builtIn() {
    return Hosts{QUrl(QStringLiteral(VERBLY_TRANSLATOR_LOOKUP_URL)),
                 QUrl(QStringLiteral(VERBLY_TRANSLATOR_BATCH_URL))};
}

FreeTranslator::FreeTranslator(Hosts hosts, Timings timings)
    : m_hosts(std::move(hosts)), m_timings(std::move(timings)) {}

FreeTranslator::~FreeTranslator() {
    // Requests still under way end now, so that whoever awaits one goes on instead of waiting for
    // an answer that can no longer come.
    stop();
}

// The flag is set before the aborts, because the callers of aborted requests resume before this
// returns and any request they start then must already be refused. With no manager yet, nothing
// was ever sent.
void FreeTranslator::stop() {
    m_stopped = true;
    if (!m_network)
        return;
    abortRunningReplies(m_network.get());
}

// Made on first use, so a translator that never sends a request never creates a manager. With a
// null cache, answers are kept neither in memory nor on disk.
QNetworkAccessManager &FreeTranslator::network() {
    if (!m_network) {
        // No cache, no cookie jar use (see the request attributes), nothing on disk.
        m_network = std::make_unique<QNetworkAccessManager>();
        m_network->setCache(nullptr);
    }
    return *m_network;
}

// The table is tried first. Otherwise a key of exactly two graphemes, each starting with a letter,
// passes through as the code. So "de" or "pt" pass, while "eng" and "a1" give none. Counting
// graphemes instead of UTF-16 units keeps a letter with a combining mark as a single character.
std::optional<QString> FreeTranslator::languageCode(QStringView language) {
    const QString key = languageKey(language);
    const auto found = codeTable().constFind(key);
    if (found != codeTable().constEnd())
        return *found;
    const QList<QStringView> characters = TextTools::graphemes(key);
    if (characters.size() == 2 && std::all_of(characters.begin(), characters.end(), [](QStringView c) {
            const char32_t first = QStringView(c).toUcs4().value(0);
            return QChar::isLetter(first);
        }))
        return key;
    return std::nullopt;
}

// hl is set to the target code as well. The text travels percent-encoded as the last parameter, q.
QUrl FreeTranslator::lookupUrl(const QUrl &host, QStringView text, QStringView sourceCode,
                               QStringView targetCode) {
    return endpoint(host, QStringLiteral("/translate_a/single"),
                    {{"client", QStringLiteral("gtx")},
                     {"sl", sourceCode.toString()},
                     {"tl", targetCode.toString()},
                     {"hl", targetCode.toString()},
                     {"dt", QStringLiteral("t")},
                     {"dt", QStringLiteral("bd")},
                     {"dj", QStringLiteral("1")},
                     {"q", text.toString()}});
}

QUrl FreeTranslator::batchUrl(const QUrl &host, QStringView sourceCode, QStringView targetCode) {
    return endpoint(host, QStringLiteral("/translate_a/t"),
                    {{"client", QStringLiteral("dict-chrome-ex")},
                     {"sl", sourceCode.toString()},
                     {"tl", targetCode.toString()}});
}

// A hand-rolled form encoder. It leaves letters, digits and - . _ * as they are and writes every
// other UTF-8 byte as %XX in upper-case hex, so "café +" becomes "q=caf%C3%A9%20%2B". Each word is
// its own q field, in list order, so answer i lines up with word i; an empty list gives an empty
// body.
QByteArray FreeTranslator::formBody(const QStringList &words) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto unencoded = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '*';
    };
    QByteArray body;
    for (const QString &word : words) {
        if (!body.isEmpty())
            body += '&';
        body += "q=";
        for (const char byte : word.toUtf8()) {
            const auto c = static_cast<unsigned char>(byte);
            if (unencoded(c)) {
                body += char(c);
            } else {
                body += '%';
                body += hex[c >> 4];
                body += hex[c & 0xF];
            }
        }
    }
    return body;
}

// The translation is the "trans" strings of all sentences joined and trimmed. An empty result
// counts as no translation, and so does one that equals the input apart from case and outer
// spaces: "Hola" looked up as "hola" gives none.
std::optional<Meaning> FreeTranslator::parseLookup(QByteArrayView body, QStringView text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();

    QString joined;
    for (const QJsonValue &sentence : root.value(QLatin1String("sentences")).toArray()) {
        const QJsonValue trans = sentence.toObject().value(QLatin1String("trans"));
        if (trans.isString())
            joined += trans.toString();
    }
    const QString translation = trimmedString(joined);
    const QString translationKey = TextTools::lowercased(translation);
    if (translation.isEmpty() || translationKey == TextTools::lowercased(TextTools::trimmed(text)))
        return std::nullopt;

    QStringList alternatives;
    // Seeding with the translation's own key keeps it from coming back as an alternative.
    QSet<QString> seen{translationKey};
    for (const QJsonValue &entry : root.value(QLatin1String("dict")).toArray()) {
        const QJsonValue terms = entry.toObject().value(QLatin1String("terms"));
        const QJsonArray list = terms.toArray();
        // A dictionary entry with any term that is not a string is skipped as a whole.
        if (!terms.isArray() ||
            !std::all_of(list.begin(), list.end(), [](const QJsonValue &term) { return term.isString(); }))
            continue;
        for (const QJsonValue &term : list) {
            const QString value = term.toString();
            const QString key = TextTools::lowercased(value);
            if (seen.contains(key))
                continue;
            seen.insert(key);
            // Terms are compared without regard to case, so "Casa" after "casa" is dropped. Only
            // the first three distinct ones are kept.
            if (alternatives.size() < 3)
                alternatives.append(value);
        }
    }
    return Meaning{translation, alternatives};
}

// The answer must be a top-level array with exactly one element per word. An element that is
// neither a string nor an array starting with a string gives an empty translation instead of
// failing the batch: for three words, ["Hallo", ["Welt", "x"], null] gives "Hallo", "Welt", "".
std::optional<QStringList> FreeTranslator::parseMany(QByteArrayView body, qsizetype expectedCount) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray elements = document.array();
    if (elements.size() != expectedCount)
        return std::nullopt;
    QStringList translations;
    translations.reserve(elements.size());
    for (const QJsonValue &element : elements) {
        QString value;
        if (element.isString())
            value = element.toString();
        else if (element.isArray() && element.toArray().at(0).isString())
            value = element.toArray().at(0).toString();
        translations.append(trimmedString(value));
    }
    return translations;
}

QCoro::Task<QByteArray> FreeTranslator::fetch(QNetworkRequest request, QByteArray postBody, bool post) {
    // A stopped translator fails the same way an aborted request does, so callers handle a single
    // case.
    if (m_stopped)
        throw TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("The request was cancelled."));
    request.setRawHeader("User-Agent", "Mozilla/5.0");
    // Cookies are neither sent nor stored, and the cache is bypassed in both directions, so
    // requests carry no state between them.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(int(m_timings.translatorInactivityTimeout.count()));
    prepareBoundedRequest(request);

    QNetworkAccessManager &nam = network();
    // The reply belongs to a unique_ptr with NetworkDeleter, so it is released on every way out,
    // the throws included.
    std::unique_ptr<QNetworkReply, NetworkDeleter> reply(post ? nam.post(request, postBody) : nam.get(request));
    // However steadily an answer trickles in, the request ends within the request ceiling.
    watchTransfer(reply.get(), ceilingBounds(m_timings.requestCeiling, maxAnswerBytes), post ? postBody.size() : 0);
    co_await reply.get();
    // An answer cut for size is checked before the status, so it always reports unreadable.
    if (transferCut(reply.get()) == TransferCut::tooLarge)
        throw FreeTranslatorException(FreeTranslatorError::unreadable);

    // Qt sets an error for 4xx and 5xx answers too; the status tells a service answer from a
    // request that got no answer at all.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status no HTTP answer arrived: a network error becomes a TransportError; with no
    // error at all it counts as unavailable.
    if (!status.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            throw TransportError(reply->error(), reply->errorString());
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    }
    const int code = status.toInt();
    // Any status outside 2xx is unavailable, even though Qt also sets an error for it.
    if (code < 200 || code > 299)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    if (reply->error() != QNetworkReply::NoError)
        throw TransportError(reply->error(), reply->errorString()); // cut off in the middle of the body
    // The body is read again under the same byte limit; anything but ok is unreadable.
    DecodedBody body = readAnswerBody(reply.get(), maxAnswerBytes);
    if (body.status != DecodedBody::Status::ok)
        throw FreeTranslatorException(FreeTranslatorError::unreadable);
    co_return std::move(body.bytes);
}

QCoro::Task<Meaning> FreeTranslator::lookup(QString text, QString source, QString target) {
    // An unknown target falls back to "en" and an unknown source to "auto".
    const QString targetCode = languageCode(target).value_or(QStringLiteral("en"));
    const QString sourceCode = languageCode(source).value_or(QStringLiteral("auto"));
    const QNetworkRequest request(lookupUrl(m_hosts.lookup, text, sourceCode, targetCode));
    const QByteArray body = co_await fetch(request, QByteArray(), false);
    std::optional<Meaning> meaning = parseLookup(body, text);
    if (!meaning)
        throw FreeTranslatorException(FreeTranslatorError::noTranslation);
    co_return *std::move(meaning);
}

QCoro::Task<QStringList> FreeTranslator::translateMany(QStringList words, QString source, QString target) {
    const QString sourceCode = languageCode(source).value_or(QStringLiteral("auto"));
    const QString targetCode = languageCode(target).value_or(QStringLiteral("en"));
    QNetworkRequest request(batchUrl(m_hosts.batch, sourceCode, targetCode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    const QByteArray body = co_await fetch(request, formBody(words), true);
    // An empty word list sends an empty body and needs an empty array back.
    std::optional<QStringList> translations = parseMany(body, words.size());
    if (!translations)
        throw FreeTranslatorException(FreeTranslatorError::unreadable);
    co_return *std::move(translations);
}
