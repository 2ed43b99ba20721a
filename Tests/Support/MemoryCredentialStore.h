// A credential store in memory, for tests: counts its calls and can play a keyring that cannot be
// reached, is locked, refuses to store, or keeps a call waiting as one does while its prompt is up.
#pragma once

#include "CredentialStore.h"

#include <condition_variable>
#include <mutex>
#include <optional>

class MemoryCredentialStore final : public CredentialStore {
public:
    MemoryCredentialStore() = default;
    explicit MemoryCredentialStore(QString secret) : secret(std::move(secret)) {}

    using CredentialStore::read;
    using CredentialStore::remove;
    using CredentialStore::write;
    Found read(bool mayAsk, Abandon &abandon) override;
    Done write(const QString &value, Abandon &abandon) override;
    Done remove(Abandon &abandon) override;
    // At once, on the caller's thread, unless it plays a keyring asked on a thread of its own.
    bool answersAtOnce() const override { return !onItsOwnThread; }

    // From now on every call waits, as a call does while the keyring's prompt is up, until
    // release() or until the call is abandoned (then it fails as abandoned calls do).
    void hold();
    void release();
    // How many calls are waiting now.
    int waiting() const;

    // The item as stored; none when there is none.
    std::optional<QString> secret;
    // Every call fails as an unreachable store does: reads are unreadable, writes and removals
    // change nothing and report failure.
    bool unavailable = false;
    // Only reads fail (a keyring whose service cannot be reached at that moment).
    bool unreadable = false;
    // Reads find the keyring locked; one that may ask unlocks it when `unlocksWhenAsked` (the
    // user typed the password), else stays locked (the prompt was dismissed).
    bool locked = false;
    bool unlocksWhenAsked = false;
    // Only writes and removals fail (a keyring that refuses to store).
    bool refusesWrites = false;
    // Asked on the keyring's own thread and answered later, as the desktop's keyring is.
    bool onItsOwnThread = false;

    int reads = 0;
    int readsThatMayAsk = 0;
    int writes = 0;
    int removals = 0;

private:
    // Waits while held; false when the call was abandoned meanwhile.
    bool waitWhileHeld(Abandon &abandon);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    int m_waiting = 0;
};
