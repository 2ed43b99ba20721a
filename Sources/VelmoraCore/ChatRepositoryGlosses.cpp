// Word glosses of contact messages and the translation of selections.
#include "ChatRepository.h"

// Fetching glosses comes with the web translator's batch lookups; until then a message keeps
// its empty gloss list, which the conversation screen shows without glosses.
void ChatRepository::prefetchWords(const QString &messageId) {
    Q_UNUSED(messageId);
}
