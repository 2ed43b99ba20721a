#include "MemoryCredentialStore.h"

std::optional<QString> MemoryCredentialStore::read() {
    ++reads;
    return unavailable ? std::nullopt : secret;
}

bool MemoryCredentialStore::write(const QString &value) {
    ++writes;
    if (unavailable)
        return false;
    secret = value;
    return true;
}

bool MemoryCredentialStore::remove() {
    ++removals;
    if (unavailable)
        return false;
    secret.reset();
    return true;
}
