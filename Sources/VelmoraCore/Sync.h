// Which parts of the user's state belong to the account (and travel to the service) and
// which stay on this computer, and how a state received from the service is merged in.
#pragma once

#include "Models.h"

#include <QHash>
#include <QSet>
#include <QString>

// The state the program falls back to when the account is forgotten: every account field
// reset, the appearance and behaviour switches of this computer kept.
[[nodiscard]] StoredState signedOut(const StoredState &state);

// The account form of a state: every device-only part reset to its default (word glosses,
// nudge schedule, switches, theme, translation cache, text settings). This is what is
// uploaded and fingerprinted, and what a downloaded state is reduced to before merging.
[[nodiscard]] StoredState forAccount(const StoredState &state);

// Fingerprints of what a state holds of the user's own editing: each contact, the profile without
// its practised languages, and the settings of each practised language (by language key). Kept
// beside the synchronisation marks for the state those marks describe, the one both sides last
// shared, so that a merge can tell what each side changed since.
struct SharedFingerprints {
    QHash<QString, QString> contacts; // by contact id
    QString profile;
    QHash<QString, QString> languages; // by language key
    bool operator==(const SharedFingerprints &) const = default;
};
[[nodiscard]] SharedFingerprints sharedFingerprints(const StoredState &state);

// Merges the server's account state (already reduced with forAccount) into the local one.
// syncedContactIds holds the contact ids of the server state that was last synchronised:
// a local contact the server lacks and that is not in that set was made on this computer
// and not uploaded yet, so it is kept with its conversation, read mark and nudge time; one
// that is in the set was deleted elsewhere and goes.
//
// `shared` holds the fingerprints of the state both sides last shared. When they are known, what
// only this side changed since is kept: a contact changed here and not on the server keeps this
// computer's version, a contact deleted here and unchanged on the server stays deleted (with the
// server's messages of it), and the profile (and each language's settings) changed here and not
// on the server keeps this computer's. Where both sides changed the same thing, or the server
// deleted a contact, the server's wins. When they are unknown, the server's contacts and profile
// win whole. Either way the practised languages follow the contacts.
//
// Merging the same server state twice gives the same result as merging it once.
[[nodiscard]] StoredState adopting(const StoredState &local, const StoredState &remote,
                                   const QSet<QString> &syncedContactIds,
                                   const std::optional<SharedFingerprints> &shared = std::nullopt);

// The contact ids of a state, as kept beside the synchronisation marks.
[[nodiscard]] QSet<QString> contactIds(const StoredState &state);
