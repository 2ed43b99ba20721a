#include "Account.h"

#include <cmath>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// A whole number, also when written with a fraction of zero (20.0); anything else is none.
std::optional<qint64> wholeNumber(const rapidjson::Value &value) {
    if (value.IsInt64())
        return value.GetInt64();
    if (value.IsDouble()) {
        const double d = value.GetDouble();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18)
            return qint64(d);
    }
    return std::nullopt;
}

QString stringOf(const rapidjson::Value &value) {
    return QString::fromUtf8(value.GetString(), qsizetype(value.GetStringLength()));
}

} // namespace

std::optional<Account> Account::fromJson(const rapidjson::Value &value) {
    if (!value.IsObject())
        return std::nullopt;
    const auto email = value.FindMember("email");
    if (email == value.MemberEnd() || !email->value.IsString())
        return std::nullopt;

    Account account;
    account.email = stringOf(email->value);
    if (const auto name = value.FindMember("name"); name != value.MemberEnd() && name->value.IsString())
        account.name = stringOf(name->value);
    if (const auto today = value.FindMember("repliesToday"); today != value.MemberEnd())
        account.repliesToday = wholeNumber(today->value).value_or(0);
    if (const auto limit = value.FindMember("dailyLimit"); limit != value.MemberEnd())
        account.dailyLimit = wholeNumber(limit->value).value_or(20);
    return account;
}

std::optional<Account> Account::fromJson(QByteArrayView bytes) {
    rapidjson::Document document;
    // The iterative parser keeps its nesting on the heap: deeply nested brackets in a damaged
    // file cannot overflow the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(bytes.data(), size_t(bytes.size()));
    if (document.HasParseError())
        return std::nullopt;
    return fromJson(document);
}

QByteArray Account::toJson() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writeJson(writer);
    return QByteArray(buffer.GetString(), qsizetype(buffer.GetSize()));
}
