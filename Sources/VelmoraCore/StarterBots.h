// The ready-made contacts the program creates for the user, the blank contact the editor starts
// from, the suggestion lists of the settings and the editor, and the comma-separated list texts
// behind the suggestion chips. Everything is pure; the lists are constants.
#pragma once

#include "Models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>

namespace StarterBots {

// The twelve contact colours; the first is a contact's default accent.
const QStringList &botAccents();
// Suggested languages to practise, personality words, topics and interests.
const QStringList &languageTips();
const QStringList &personalityTips();
const QStringList &topicTips();
// The languages offered as the user's translation language.
const QStringList &translationLanguages();

// One starter contact per language, in order; the i-th uses index i.
QList<BotProfile> forProfile(const QStringList &languages, const QStringList &interests);
// The starter contact for one language: `index` picks the persona, the topic and the colour
// together (wrapping around each list), so consecutive contacts differ.
BotProfile forLanguage(const QString &language, const QStringList &interests, std::size_t index);
// The blank new contact of the contact editor; `accentIndex` picks the colour (wrapping around).
BotProfile blank(const QString &language, std::size_t accentIndex);

// The comma-separated pieces of a text, trimmed, without empty pieces and without repeats that
// differ only in letter case (the first one wins).
QStringList parseList(const QString &text);
// The list text with the item removed when it is there (letter case ignored), else appended;
// the rest tidied as parseList does, joined with ", ".
QString toggleListItem(const QString &listText, const QString &item);

} // namespace StarterBots
