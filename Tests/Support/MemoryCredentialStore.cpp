#include "MemoryCredentialStore.h"

std::optional<QString> MemoryCredentialStore::read() {
    ++reads;
    readFailed = unavailable || unreadable;
    return readFailed ? std::nullopt : secret;
}

bool MemoryCredentialStore::write(const QString &value) {
    ++writes;
    if (unavailable || refusesWrites)
        return false;
    secret = value;
    return true;
}

bool MemoryCredentialStore::remove() {
    ++removals;
    if (unavailable || refusesWrites)
        return false;
    secret.reset();
    return true;
}
