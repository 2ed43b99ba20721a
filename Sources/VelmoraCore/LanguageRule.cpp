/*
 * Rebuilds the profile's language list from the contacts' target languages, matching old entries
 * by languageKey so their settings carry over.
 */
#include "LanguageRule.h"

#include "TextTools.h"

#include <QSet>

StoredState withSyncedLanguages(StoredState state) {
    const QString anyKey = languageKey(anyLanguage);
    const QList<LanguageSettings> &old = state.profile.languages;
    // Keys parallel to old, so indexOf finds the first old entry of each language.
    QStringList oldKeys;
    oldKeys.reserve(old.size());
    for (const LanguageSettings &settings : old)
        oldKeys.append(languageKey(settings.language));

    QList<LanguageSettings> languages;
    QSet<QString> seen;
    for (const BotProfile &bot : std::as_const(state.bots)) {
        const QString name = TextTools::trimmed(bot.targetLanguage).toString();
        if (name.isEmpty())
            continue;
        const QString key = languageKey(name);
        // A second contact with an already listed language adds nothing.
        if (key == anyKey || seen.contains(key))
            continue;
        seen.insert(key);
        if (const qsizetype at = oldKeys.indexOf(key); at >= 0) {
            LanguageSettings kept = old.at(at);
            kept.language = name;
            languages.append(kept);
        } else {
            languages.append(LanguageSettings(name));
        }
    }
    state.profile.languages = languages;
    return state;
}
