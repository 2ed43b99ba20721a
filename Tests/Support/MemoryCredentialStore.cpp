/*
 * Plays a credential store in memory for tests, with public flags choosing how each call fails or
 * succeeds and public counters recording the calls. Each read, write and removal first counts
 * itself, then passes through waitWhileHeld, which blocks while hold() is in force until release()
 * or until the call's Abandon is marked, and only then looks at the flags. A waiting call and the
 * threads calling hold(), release() or the abandon waker share the held flag and the waiting count
 * under one mutex.
 */
#include "MemoryCredentialStore.h"

void MemoryCredentialStore::hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void MemoryCredentialStore::release() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    // Notifying after the lock is dropped lets woken waiters take the mutex at once; the cleared
    // flag is already visible to their predicate.
    m_released.notify_all();
}

int MemoryCredentialStore::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

bool MemoryCredentialStore::waitWhileHeld(Abandon &abandon) {
    // The waker takes the mutex before notifying, so an abandon cannot fire between a waiter's
    // predicate check and its sleep and be missed.
    abandon.setWaker([this] {
        std::lock_guard wake(m_mutex);
        m_released.notify_all();
    });
    {
        std::unique_lock lock(m_mutex);
        if (m_held) {
            ++m_waiting;
            // The predicate is rechecked on every wake, so a spurious wake keeps waiting;
            // m_waiting counts only calls that actually blocked.
            m_released.wait(lock, [&] { return !m_held || abandon.isAbandoned(); });
            --m_waiting;
        }
    }
    abandon.setWaker({});
    // A call abandoned before it began fails here too, even when the store was never held.
    return !abandon.isAbandoned();
}

CredentialStore::Found MemoryCredentialStore::read(bool mayAsk, Abandon &abandon) {
    ++reads;
    if (mayAsk)
        ++readsThatMayAsk;
    // The counters already include a call that ends abandoned.
    if (!waitWhileHeld(abandon))
        return Found::unreadable(QStringLiteral("abandoned"));
    if (unavailable || unreadable)
        return Found::unreadable(QStringLiteral("the keyring cannot be reached"));
    if (locked) {
        if (!mayAsk || !unlocksWhenAsked)
            return Found::unreadable(QStringLiteral("the keyring is locked"), true);
        // The unlock sticks: later reads, even those that may not ask, find the keyring open.
        locked = false;
    }
    return secret ? Found::item(*secret) : Found::nothing();
}

CredentialStore::Done MemoryCredentialStore::write(const QString &value, Abandon &abandon) {
    ++writes;
    if (!waitWhileHeld(abandon))
        return {false, QStringLiteral("abandoned")};
    if (unavailable || refusesWrites)
        return {false, QStringLiteral("refused")};
    secret = value;
    return {true, {}};
}

CredentialStore::Done MemoryCredentialStore::remove(Abandon &abandon) {
    ++removals;
    if (!waitWhileHeld(abandon))
        return {false, QStringLiteral("abandoned")};
    if (unavailable || refusesWrites)
        return {false, QStringLiteral("refused")};
    secret.reset();
    return {true, {}};
}
