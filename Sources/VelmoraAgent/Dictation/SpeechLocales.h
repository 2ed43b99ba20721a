// Which speech model serves a language name, and which languages the composer offers for
// dictation. The decisions are pure functions of the name, the computer's locale and the set
// of installed models; thin wrappers read the real ones.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// A locale as the recognizer knows it: a language code ("en") and an optional region ("US").
struct SpeechLocale {
    QString language; // lower case
    QString region;   // upper case, empty when absent

    // "en-US", or "en" without a region.
    [[nodiscard]] QString identifier() const;
    // Reads "en-US", "en_us" or "en"; none for anything that is not a language code.
    static std::optional<SpeechLocale> fromIdentifier(QStringView identifier);

    friend bool operator==(const SpeechLocale &, const SpeechLocale &) = default;
};

// One installed recognizer model: its locale and the three files pocketsphinx needs.
struct SpeechModel {
    SpeechLocale locale;
    QString acousticModel; // a folder
    QString languageModel;
    QString dictionary;

    friend bool operator==(const SpeechModel &, const SpeechModel &) = default;
};

namespace SpeechLocales {

// Where Debian's pocketsphinx packages put their models.
QString defaultModelRoot();

// The models under root, one per folder named after its locale ("en-us") that holds the acoustic
// model (a folder of the same name), the language model ("en-us.lm.bin") and a dictionary
// ("cmudict-en-us.dict" or "en-us.dict"); sorted by locale identifier.
QList<SpeechModel> installedModels(const QString &root);

// The locales of the models, in the models' order.
QList<SpeechLocale> localesOf(const QList<SpeechModel> &models);

// The computer's locale from the values of LC_ALL, LC_MESSAGES and LANG (the first that is set
// wins); "C" and "POSIX" have no language.
std::optional<SpeechLocale> systemLocale(QStringView lcAll, QStringView lcMessages, QStringView lang);
// The same from this process's environment.
std::optional<SpeechLocale> currentSystemLocale();

// The English name of the computer's language ("German"), empty when there is none.
QString systemLanguageName(const std::optional<SpeechLocale> &system);

// The supported locale that serves the language name: the computer's region first, then the
// usual region of the language, then any supported locale of the language; none when the name
// has no language code or nothing serves it.
std::optional<SpeechLocale> speechLocale(QStringView languageName, const std::optional<SpeechLocale> &system,
                                         const QList<SpeechLocale> &supported);

// The languages to offer for dictation, at most five, each one only once by its language key:
// the conversation's language, the chosen one, the computer's, the translation language, English;
// only those that a supported locale serves.
QStringList languageOptions(QStringView conversation, QStringView translationLanguage, QStringView chosen,
                            const std::optional<SpeechLocale> &system, const QList<SpeechLocale> &supported);

} // namespace SpeechLocales
