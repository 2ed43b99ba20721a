// The answers of the program's service: session, reply, state and save answers, and the error
// text of a failed request. Every decoder either returns a value or throws JsonError; anything
// else escaping is a finding.
#include "FuzzInput.h"
#include "VerblyAPI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes = fuzz::bytes(data, size).toByteArray();

    try {
        const VerblySession session = VerblyAPI::decodeSession(bytes);
        fuzz::require(Account::fromJson(session.account.toJson()) == session.account,
                      "the account reads back");
    } catch (const JsonError &) {
    }
    try {
        (void)VerblyAPI::decodeReply(bytes);
    } catch (const JsonError &) {
    }
    try {
        const RemoteState remote = VerblyAPI::decodeState(bytes);
        if (remote.state)
            fuzz::require(decodeStoredState(encodeStoredState(*remote.state)).ok(), "the state reads back");
    } catch (const JsonError &) {
    }
    try {
        (void)VerblyAPI::decodeSaveAnswer(bytes);
    } catch (const JsonError &) {
    }

    // A failed request shows the first 200 user-perceived characters of whatever body came back.
    const ProviderError failure(500, QString::fromUtf8(bytes));
    const QString description = failure.description();
    fuzz::require(description.startsWith(QStringLiteral("Verbly server error 500: ")),
                  "the description's prefix");
    (void)failure.what();
    return 0;
}
