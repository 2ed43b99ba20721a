/*
 * Parses locale identifiers, finds the installed pocketsphinx models on disk and decides which
 * supported locale serves a named language. installedModels scans a root folder for complete model
 * folders and sorts them, and localesOf reduces them to the locales that the selection functions
 * take as supported. systemLocale picks the computer's locale from the locale environment values.
 * speechLocale turns a language name into a code through FreeTranslator::languageCode and tries,
 * in order, the computer's region, the usual region of the language and then any supported locale
 * of that language. languageOptions runs its candidate names through speechLocale and keeps only
 * those that are served.
 */
#include "Dictation/SpeechLocales.h"

#include "FreeTranslator.h"
#include "Models.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace {

// True for an empty view as well, since all_of over nothing holds; callers check the length first.
bool isAsciiLetters(QStringView s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    });
}

bool isAsciiDigits(QStringView s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The usual region of a language, keyed by the first two letters of its code.
const QHash<QString, QString> &defaultRegions() {
    // Built once on first use. Codes absent from the table keep their own region, and speechLocale
    // passes zh-CN through unchanged.
    static const QHash<QString, QString> table{
        {QStringLiteral("pt"), QStringLiteral("pt-BR")}, {QStringLiteral("en"), QStringLiteral("en-US")},
        {QStringLiteral("es"), QStringLiteral("es-ES")}, {QStringLiteral("fr"), QStringLiteral("fr-FR")},
        {QStringLiteral("de"), QStringLiteral("de-DE")}, {QStringLiteral("it"), QStringLiteral("it-IT")},
        {QStringLiteral("ja"), QStringLiteral("ja-JP")}, {QStringLiteral("ko"), QStringLiteral("ko-KR")},
        {QStringLiteral("ru"), QStringLiteral("ru-RU")}, {QStringLiteral("ar"), QStringLiteral("ar-SA")},
        {QStringLiteral("nl"), QStringLiteral("nl-NL")}, {QStringLiteral("tr"), QStringLiteral("tr-TR")},
        {QStringLiteral("uk"), QStringLiteral("uk-UA")}, {QStringLiteral("pl"), QStringLiteral("pl-PL")},
    };
    return table;
}

// Language and region must both match after parsing: "en" does not match a supported "en-US",
// because an empty region differs from "US".
std::optional<SpeechLocale> matchIdentifier(const QString &identifier, const QList<SpeechLocale> &supported) {
    const std::optional<SpeechLocale> wanted = SpeechLocale::fromIdentifier(identifier);
    if (!wanted)
        return std::nullopt;
    for (const SpeechLocale &locale : supported)
        if (locale.language == wanted->language && locale.region == wanted->region)
            return locale;
    return std::nullopt;
}

// Returns the first name in the given order that is a readable regular file, so "x.lm.bin" wins
// over "x.lm"; empty when none is.
QString firstFile(const QDir &dir, const QStringList &names) {
    for (const QString &name : names) {
        const QFileInfo info(dir.filePath(name));
        if (info.isFile() && info.isReadable())
            return info.filePath();
    }
    return {};
}

} // namespace

QString SpeechLocale::identifier() const {
    // {"en", "US"} gives "en-US"; {"en", ""} gives "en".
    return region.isEmpty() ? language : language + u'-' + region;
}

std::optional<SpeechLocale> SpeechLocale::fromIdentifier(QStringView identifier) {
    // Splits on '-' or '_' after trimming; "en-US-x" has three parts and is refused. An empty
    // identifier splits into one empty part, which the length check then refuses.
    const QList<QStringView> parts = identifier.trimmed().split(QRegularExpression(QStringLiteral("[-_]")));
    if (parts.isEmpty() || parts.size() > 2)
        return std::nullopt;
    const QStringView language = parts.at(0);
    // The language is 2 or 3 ASCII letters; the region is either two letters ("us", upper-cased to
    // "US") or three digits ("419").
    if (language.size() < 2 || language.size() > 3 || !isAsciiLetters(language))
        return std::nullopt;
    SpeechLocale locale{language.toString().toLower(), QString()};
    if (parts.size() == 2) {
        const QStringView region = parts.at(1);
        if (!((region.size() == 2 && isAsciiLetters(region)) || (region.size() == 3 && isAsciiDigits(region))))
            return std::nullopt;
        locale.region = region.toString().toUpper();
    }
    return locale;
}

namespace SpeechLocales {

QString defaultModelRoot() {
    return QStringLiteral("/usr/share/pocketsphinx/model");
}

// A folder "en-us" reads as en/US and counts only when it holds the acoustic folder "en-us" with
// an "mdef" file, a language model and a dictionary. Folders that are not identifiers or lack a
// file are skipped silently; a missing root gives an empty list.
QList<SpeechModel> installedModels(const QString &root) {
    QList<SpeechModel> models;
    const QDir base(root);
    for (const QString &name : base.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable)) {
        const std::optional<SpeechLocale> locale = SpeechLocale::fromIdentifier(name);
        if (!locale)
            continue;
        const QDir folder(base.filePath(name));
        const QFileInfo acoustic(folder.filePath(name));
        if (!acoustic.isDir() || !QFileInfo(QDir(acoustic.filePath()).filePath(QStringLiteral("mdef"))).isFile())
            continue;
        const QString languageModel = firstFile(folder, {name + QStringLiteral(".lm.bin"), name + QStringLiteral(".lm")});
        const QString dictionary =
            firstFile(folder, {QStringLiteral("cmudict-") + name + QStringLiteral(".dict"), name + QStringLiteral(".dict")});
        if (languageModel.isEmpty() || dictionary.isEmpty())
            continue;
        // The acoustic model is the inner folder, not the locale folder.
        models.append(SpeechModel{*locale, acoustic.filePath(), languageModel, dictionary});
    }
    // Sorted so the result does not depend on the order in which the directory lists its folders.
    std::sort(models.begin(), models.end(), [](const SpeechModel &a, const SpeechModel &b) {
        return a.locale.identifier() < b.locale.identifier();
    });
    return models;
}

QList<SpeechLocale> localesOf(const QList<SpeechModel> &models) {
    QList<SpeechLocale> locales;
    locales.reserve(models.size());
    for (const SpeechModel &model : models)
        locales.append(model.locale);
    return locales;
}

// The first non-empty value wins even when a later one is set: with LC_ALL empty and LC_MESSAGES
// "de_DE.UTF-8", LANG is never read and the result is de/DE.
std::optional<SpeechLocale> systemLocale(QStringView lcAll, QStringView lcMessages, QStringView lang) {
    QStringView value;
    for (QStringView candidate : {lcAll, lcMessages, lang}) {
        if (!candidate.isEmpty()) {
            value = candidate;
            break;
        }
    }
    // "en_GB.UTF-8@euro": the codeset and the modifier say nothing about the language.
    for (QChar stop : {u'.', u'@'}) {
        const qsizetype at = value.indexOf(stop);
        if (at >= 0)
            value = value.left(at);
    }
    // Checked after the cut, so "C.UTF-8" has no language either.
    if (value == u"C" || value == u"POSIX")
        return std::nullopt;
    return SpeechLocale::fromIdentifier(value);
}

std::optional<SpeechLocale> currentSystemLocale() {
    return systemLocale(qEnvironmentVariable("LC_ALL"), qEnvironmentVariable("LC_MESSAGES"),
                        qEnvironmentVariable("LANG"));
}

QString systemLanguageName(const std::optional<SpeechLocale> &system) {
    if (!system)
        return {};
    // Codes that Qt does not know give AnyLanguage, and those give an empty name just as C does.
    const QLocale::Language language = QLocale::codeToLanguage(system->language);
    if (language == QLocale::AnyLanguage || language == QLocale::C)
        return {};
    return QLocale::languageToString(language);
}

std::optional<SpeechLocale> speechLocale(QStringView languageName, const std::optional<SpeechLocale> &system,
                                         const QList<SpeechLocale> &supported) {
    const std::optional<QString> code = FreeTranslator::languageCode(languageName);
    // A name with no language code is served by nothing.
    if (!code)
        return std::nullopt;
    const QString base = code->left(2).toLower();

    // The computer's region is tried only when its language is the named one: with a system locale
    // de-AT and the name German, de-AT wins if it is installed.
    if (system && system->language == base && !system->region.isEmpty())
        if (auto match = matchIdentifier(base + u'-' + system->region, supported))
            return match;

    // zh-CN is kept whole; any other code is replaced by its language's usual region when the
    // table has one, so both "en" and "en-GB" become "en-US", and otherwise the code itself is
    // tried.
    const QString candidate =
        *code == u"zh-CN" ? *code : defaultRegions().value(base, *code);
    if (auto match = matchIdentifier(candidate, supported))
        return match;

    // Last resort: the first supported locale of the language, in the order of supported.
    for (const SpeechLocale &locale : supported)
        if (locale.language == base)
            return locale;
    return std::nullopt;
}

QStringList languageOptions(QStringView conversation, QStringView translationLanguage, QStringView chosen,
                            const std::optional<SpeechLocale> &system, const QList<SpeechLocale> &supported) {
    const QString systemName = systemLanguageName(system);
    // The order sets the priority. systemName is empty when the computer has no known language,
    // and then the trim check skips it.
    const QStringView candidates[] = {conversation, chosen, systemName, translationLanguage, u"English"};
    QStringList options;
    QSet<QString> seen;
    for (QStringView candidate : candidates) {
        // A candidate that nothing serves is skipped before its key is recorded, so it does not
        // block a later spelling of the same language.
        if (candidate.trimmed().isEmpty() || !speechLocale(candidate, system, supported))
            continue;
        // Duplicates are found by language key rather than by spelling; the first spelling seen is
        // the one offered.
        const QString key = languageKey(candidate);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        options.append(candidate.toString());
    }
    return options;
}

} // namespace SpeechLocales
