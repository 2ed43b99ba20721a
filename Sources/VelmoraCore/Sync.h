// Which parts of the user's state belong to the account (and travel to the service) and
// which stay on this computer, and how a state received from the service is merged in.
#pragma once

#include "Models.h"

#include <QSet>
#include <QString>

// The state the program falls back to when the account is forgotten: every account field
// reset, the appearance and behaviour switches of this computer kept.
[[nodiscard]] StoredState signedOut(const StoredState &state);

// The account form of a state: every device-only part reset to its default (word glosses,
// nudge schedule, switches, theme, translation cache, text settings). This is what is
// uploaded and fingerprinted, and what a downloaded state is reduced to before merging.
[[nodiscard]] StoredState forAccount(const StoredState &state);

// Merges the server's account state (already reduced with forAccount) into the local one.
// syncedContactIds holds the contact ids of the server state that was last synchronised:
// a local contact the server lacks and that is not in that set was made on this computer
// and not uploaded yet, so it is kept with its conversation, read mark and nudge time; one
// that is in the set was deleted elsewhere and goes. Merging the same server state twice
// gives the same result as merging it once.
[[nodiscard]] StoredState adopting(const StoredState &local, const StoredState &remote,
                                   const QSet<QString> &syncedContactIds);

// The contact ids of a state, as kept beside the synchronisation marks.
[[nodiscard]] QSet<QString> contactIds(const StoredState &state);
