// Which parts of the user's state belong to the account (and travel to the service) and
// which stay on this computer, and how a state received from the service is merged in.
#pragma once

#include "Models.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// The state the program falls back to when the account is forgotten: every account field
// reset, the appearance and behaviour switches of this computer kept.
[[nodiscard]] StoredState signedOut(const StoredState &state);

// The account form of a state: every device-only part reset to its default (word glosses,
// nudge schedule, switches, theme, translation cache, text settings). This is what is
// uploaded and fingerprinted, and what a downloaded state is reduced to before merging.
[[nodiscard]] StoredState forAccount(const StoredState &state);

// Fingerprints of what a state holds of the user's own editing: each contact, the profile without
// its practised languages, the settings of each practised language (by language key), and which
// messages each contact's conversation holds. Kept beside the synchronisation marks for the state
// those marks describe, the one both sides last shared, so that a merge can tell what each side
// changed since; and beside them for each state this computer sent whose answer it has not had.
struct SharedFingerprints {
    QHash<QString, QString> contacts; // by contact id
    QString profile;
    QHash<QString, QString> languages; // by language key
    // By contact id, for the contacts with messages; none when unknown (marks of an earlier version).
    std::optional<QHash<QString, QString>> conversations;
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
// deleted a contact, the server's wins. Messages added to a contact's conversation count as a
// change of it: a contact deleted on one side that the other wrote to (or got a reply from) since
// comes back with its whole conversation, so that no merge drops a message. When the fingerprints
// are unknown, the server's contacts and profile win whole. Either way the practised languages
// follow the contacts.
//
// `sent` holds the fingerprints of the states this computer sent since `shared` whose answer never
// came: the server may well hold one of them. A contact, the profile, a language's settings or a
// conversation on the server that equals what was sent is this computer's own, and counts as shared.
//
// Merging the same server state twice gives the same result as merging it once.
[[nodiscard]] StoredState adopting(const StoredState &local, const StoredState &remote,
                                   const QSet<QString> &syncedContactIds,
                                   const std::optional<SharedFingerprints> &shared = std::nullopt,
                                   const QList<SharedFingerprints> &sent = {});

// The contact ids of a state, as kept beside the synchronisation marks.
[[nodiscard]] QSet<QString> contactIds(const StoredState &state);
