// A credential store in memory, for tests: counts its calls and can play an unavailable store.
#pragma once

#include "CredentialStore.h"

class MemoryCredentialStore final : public CredentialStore {
public:
    MemoryCredentialStore() = default;
    explicit MemoryCredentialStore(QString secret) : secret(std::move(secret)) {}

    std::optional<QString> read() override;
    bool lastReadFailed() const override { return readFailed; }
    bool write(const QString &value) override;
    bool remove() override;

    // The item as stored; none when there is none.
    std::optional<QString> secret;
    // When set, every call fails as an unreachable store does: reads find nothing,
    // writes and removals change nothing and report failure.
    bool unavailable = false;
    // Only reads fail (a keyring still locked at login); writes and removals work.
    bool unreadable = false;
    // Only writes and removals fail (a keyring that refuses to store).
    bool refusesWrites = false;
    bool readFailed = false; // of the last read

    int reads = 0;
    int writes = 0;
    int removals = 0;
};
