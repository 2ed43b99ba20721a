// The session file and the account record inside it: any bytes must read as a record or as
// "unreadable", and whatever reads must write and read back as the same value.
#include "Account.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView input = fuzz::bytes(data, size);

    if (const std::optional<Account> account = Account::fromJson(input)) {
        fuzz::require(Account::fromJson(account->toJson()) == account, "account reads back as written");
        (void)account->repliesLeft();
    }
    return 0;
}
