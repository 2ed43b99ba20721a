// Word glosses of contact messages and the translation of selections.
//
// A contact message is glossed once: one batch request to the web translator for its distinct
// words, one gloss per occurrence. A failed fetch leaves the message without glosses, so the
// next call fetches again. Translations of selections are kept in a bounded cache in the state.
#include "ChatRepository.h"

#include "FreeTranslator.h"
#include "TextTools.h"
#include "WordBreaks.h"

#include <QHash>
#include <QPointer>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// The most translations the cache keeps.
constexpr qsizetype translationCacheLimit = 500;

// Searched from the end: the message asked for is nearly always one just appended.
const ChatMessage *findMessage(const MessageList &messages, const QString &id) {
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->id == id)
            return &*it;
    }
    return nullptr;
}

// The glosses worth showing, one per occurrence in text order: a word gets none when its
// translation is blank or only repeats the word in another letter case.
QList<WordGloss> glossesFor(const QStringList &words, const QStringList &distinct,
                            const QStringList &translations) {
    QHash<QString, QString> byWord;
    for (qsizetype i = 0; i < distinct.size() && i < translations.size(); ++i)
        byWord.insert(distinct.at(i), translations.at(i));
    QList<WordGloss> glosses;
    for (const QString &word : words) {
        const auto translation = byWord.constFind(word);
        if (translation == byWord.cend() || TextTools::trimmed(*translation).isEmpty() ||
            TextTools::equalsIgnoringCase(*translation, word))
            continue;
        glosses.append(WordGloss{word, *translation});
    }
    return glosses;
}

} // namespace

void ChatRepository::prefetchWords(const QString &messageId) {
    const ChatMessage *message = findMessage(m_state.messages, messageId);
    if (!message)
        return;
    const std::optional<BotProfile> bot = m_state.bot(message->botId);
    if (!bot)
        return;
    const QString language = bot->language(*message);
    if (!m_state.wordTranslations || message->role != MessageRole::assistant || !message->words.isEmpty())
        return;
    if (!m_translator || m_glossing.contains(messageId))
        return;
    m_glossing.insert(messageId);

    const QStringList words = WordBreaks::words(message->text, language);
    QStringList distinct;
    QSet<QString> seen;
    for (const QString &word : words) {
        if (!seen.contains(word)) {
            seen.insert(word);
            distinct.append(word);
        }
    }
    fetchGlosses(messageId, distinct, words, language, m_state.profile.glossLanguage());
}

QCoro::Task<> ChatRepository::fetchGlosses(QString messageId, QStringList distinct, QStringList words,
                                           QString language, QString glossLanguage) {
    QPointer<ChatRepository> self(this);
    try {
        std::optional<QList<WordGloss>> glosses;
        if (!distinct.isEmpty()) {
            // The translator outlives the repository for as long as the request runs.
            std::shared_ptr<FreeTranslator> translator = m_translator;
            try {
                const QStringList translations =
                    co_await translator->translateMany(distinct, language, glossLanguage);
                glosses = glossesFor(words, distinct, translations);
            } catch (...) {
                // The message stays without glosses and is fetched again when it is next shown.
            }
        }
        if (!self)
            co_return;
        if (glosses) {
            // Into the state as it is now: a message deleted meanwhile stays deleted.
            update([&](StoredState &s) {
                // Found by reading, changed in place: only the chunk that holds it is copied.
                const MessageList &messages = s.messages;
                for (qsizetype i = messages.size() - 1; i >= 0; --i) {
                    if (messages[i].id == messageId) {
                        s.messages[i].words = *glosses;
                        break;
                    }
                }
            });
        }
    } catch (...) {
        // Nothing may escape a task nobody awaits.
    }
    if (self)
        m_glossing.remove(messageId);
}

QCoro::Task<Meaning> ChatRepository::translate(QString language, QString selection) {
    QPointer<ChatRepository> self(this);
    const QString glossLanguage = m_state.profile.glossLanguage();
    const QString text = TextTools::trimmed(selection).toString();
    const QString key = languageKey(language) + u'|' + TextTools::lowercased(glossLanguage) + u'|' +
                        TextTools::lowercased(text);
    if (const auto cached = m_state.translationCache.constFind(key);
        cached != m_state.translationCache.cend())
        co_return *cached;

    std::shared_ptr<FreeTranslator> translator = m_translator;
    if (!translator)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    Meaning meaning = co_await translator->lookup(text, language, glossLanguage);
    if (!self)
        co_return meaning;

    update([&](StoredState &s) {
        s.translationCache.insert(key, meaning);
        while (s.translationCache.size() > translationCacheLimit)
            s.translationCache.erase(s.translationCache.begin());
    });
    co_return meaning;
}
