/*
 * Reads an account from JSON, either from a parsed value or from raw bytes, and writes it back
 * through writeJson. It also works out today's remaining replies without letting the subtraction
 * overflow.
 */
#include "Account.h"

#include "ModelJson.h"

#include <QtNumeric>

#include <limits>

qint64 Account::repliesLeft() const {
    // Limit 20 with 25 replies gives 0, not -5.
    if (repliesToday >= dailyLimit)
        return 0;
    qint64 left = 0;
    // Example: a limit of the largest qint64 with -1 replies overflows, so the largest value is
    // returned.
    if (qSubOverflow(dailyLimit, repliesToday, &left))
        return std::numeric_limits<qint64>::max();
    return left;
}

std::optional<Account> Account::fromJson(const rapidjson::Value &value) {
    if (!value.IsObject())
        return std::nullopt;
    const rapidjson::Value *email = jsonMember(value, "email");
    if (!email || !email->IsString())
        return std::nullopt;

    Account account;
    account.email = jsonString(*email);
    account.name = optionalString(value, "name").value_or(QString());
    account.repliesToday = optionalInt64(value, "repliesToday").value_or(0);
    // A missing limit falls back to 20, the same as the member's default.
    account.dailyLimit = optionalInt64(value, "dailyLimit").value_or(20);
    return account;
}

std::optional<Account> Account::fromJson(QByteArrayView bytes) {
    // Strict UTF-8, and nesting kept on the heap: deeply nested brackets in a damaged file
    // cannot overflow the call stack.
    rapidjson::Document document;
    if (!parseJson(bytes, document))
        return std::nullopt;
    return fromJson(document);
}

QByteArray Account::toJson() const {
    JsonWriter writer;
    writeJson(writer);
    return writer.bytes();
}
