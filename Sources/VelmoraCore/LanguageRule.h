// The practised languages of the profile follow the contacts.
#pragma once

#include "Models.h"

// A copy of the state whose profile.languages holds one entry per language that the contacts
// (enabled or not) practise, in the order of each language's first contact and with that
// contact's trimmed spelling. Blank names and the any-language name give no entry. An entry
// keeps the level, reply length and readings of the first old entry of the same language;
// a new one starts at A1, short replies and the language's default readings. Nothing else
// of the state differs.
[[nodiscard]] StoredState withSyncedLanguages(StoredState state);
