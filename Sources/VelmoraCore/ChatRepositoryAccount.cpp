// Operations of ChatRepository on the signed-in account.
#include "ChatRepository.h"

#include "SessionStore.h"

// The account check with the service comes with the account operations (sign-in, refresh,
// sign-out, deletion). Until then this reports only whether a session is left, which is what
// its callers act on.
QCoro::Task<bool> ChatRepository::refreshAccount() {
    co_return m_session.token().has_value();
}
