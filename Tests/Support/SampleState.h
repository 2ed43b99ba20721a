// States for tests and benchmarks: one that fills every field, and large generated ones.
#pragma once

#include "Models.h"

namespace SampleState {

// Every field set away from its default: contacts with memories and a speaking level, messages
// with glosses and 64-bit times beyond 2^53, every map, the translation cache, text settings.
StoredState full();

// A state of the given size: `contacts` contacts with memories, `messages` messages spread over
// them with glosses on every third, `cacheEntries` translation-cache entries and read marks.
// The same arguments give the same state (apart from nothing: no random or clock values).
StoredState generated(int messages, int contacts = 30, int cacheEntries = 5000);

// One Japanese contact ("Yuki") and the user, `messages` messages of a few sentences each (each
// text its own), every one with its words' glosses stored; readings on, all read.
StoredState japaneseConversation(int messages);

} // namespace SampleState
