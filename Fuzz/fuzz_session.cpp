// The session file and the account record inside it: any bytes must load as a record or as a
// fresh record, and whatever loads must be written and loaded back as the same record.
#include "Account.h"
#include "CredentialStore.h"
#include "FuzzInput.h"
#include "SessionStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// The token in memory: the fuzzer must never reach the desktop's keyring.
class MemoryCredentialStore final : public CredentialStore {
public:
    Found read(bool, Abandon &) override { return secret ? Found::item(*secret) : Found::nothing(); }
    Done write(const QString &value, Abandon &) override {
        secret = value;
        return {true, {}};
    }
    Done remove(Abandon &) override {
        secret.reset();
        return {true, {}};
    }
    bool answersAtOnce() const override { return true; }
    std::optional<QString> secret;
};

bool sameRecord(const SessionStore &a, const SessionStore &b) {
    return a.account() == b.account() && a.token() == b.token() && a.owner() == b.owner() &&
           a.syncedAt() == b.syncedAt() && a.syncedFingerprint() == b.syncedFingerprint() &&
           a.syncedContactIds() == b.syncedContactIds();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArrayView input = fuzz::bytes(data, size);

    if (const std::optional<Account> account = Account::fromJson(input)) {
        fuzz::require(Account::fromJson(account->toJson()) == account, "account reads back as written");
        (void)account->repliesLeft();
    }

    // In memory where the system offers it: every write of the store is synced to its disk.
    static QTemporaryDir folder(QDir(QStringLiteral("/dev/shm")).exists()
                                    ? QStringLiteral("/dev/shm/verbly-fuzz-XXXXXX")
                                    : QDir::tempPath() + QStringLiteral("/verbly-fuzz-XXXXXX"));
    const QString path = folder.filePath(QStringLiteral("session.json"));
    {
        QFile file(path);
        fuzz::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate),
                      "the session file can be written");
        file.write(input.data(), input.size());
    }
    auto credentials = std::make_shared<MemoryCredentialStore>();
    SessionStore loaded(path, credentials);
    // Writes the record as loaded; loading that file again must give the same record.
    loaded.synced(loaded.syncedAt(), loaded.syncedFingerprint(), loaded.syncedContactIds());
    const SessionStore reloaded(path, credentials);
    fuzz::require(sameRecord(loaded, reloaded), "the session record reads back as written");
    return 0;
}
