// The answers of the local service's contacts: a few everyday lines in the language the contact
// writes, as the reply model would give them ({"message","language","level","remember"}), so that
// readings, word tooltips and translations can be tried on one machine.
#pragma once

#include "VerblyAPI.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class LocalReplies {
public:
    // The languages with lines of their own (English names); any other gets English.
    static QStringList languages();
    // The lines of a language, matched by its English name regardless of case and spacing;
    // English for one without lines.
    static const QStringList &linesFor(const QString &language);

    // What the program's system prompt asks for: the contact's language ("English" when the
    // prompt names none, or when an any-language contact has none chosen yet) and its CEFR level
    // ("A2" when none is named).
    struct Wanted {
        QString language;
        QString level;
    };
    static Wanted wanted(const QList<PromptMessage> &turns);

    // The next answer for the turns of a reply request: that language's lines in turn (each
    // language keeps its own place), with the language's name and the level.
    QString next(const QList<PromptMessage> &turns);

private:
    QHash<QString, qsizetype> m_next; // language key -> index of its next line
};
