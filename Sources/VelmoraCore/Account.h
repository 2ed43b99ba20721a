// The signed-in account as the service reports it, and the session the service hands out.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <rapidjson/document.h>

struct Account {
    QString email;
    QString name;
    qint64 repliesToday = 0;
    qint64 dailyLimit = 20;

    // Replies still allowed today: 0 when today's replies reach the limit, else the limit minus
    // today's replies, held at the largest 64-bit value where the difference would not fit
    // (the numbers come from the service and are not trusted).
    [[nodiscard]] qint64 repliesLeft() const;

    friend bool operator==(const Account &, const Account &) = default;

    // Reads an account object. "email" must be a string, otherwise the whole record fails;
    // "name", "repliesToday" and "dailyLimit" take their defaults when missing, null or of
    // another type. Unknown members are ignored.
    [[nodiscard]] static std::optional<Account> fromJson(const rapidjson::Value &value);
    // The same for a whole JSON document; nullopt when it is not valid JSON.
    [[nodiscard]] static std::optional<Account> fromJson(QByteArrayView bytes);

    // Writes the object with all four members, in the order email, name, repliesToday, dailyLimit.
    template <typename Writer> void writeJson(Writer &writer) const {
        const QByteArray emailUtf8 = email.toUtf8();
        const QByteArray nameUtf8 = name.toUtf8();
        writer.StartObject();
        writer.Key("email");
        writer.String(emailUtf8.constData(), rapidjson::SizeType(emailUtf8.size()));
        writer.Key("name");
        writer.String(nameUtf8.constData(), rapidjson::SizeType(nameUtf8.size()));
        writer.Key("repliesToday");
        writer.Int64(repliesToday);
        writer.Key("dailyLimit");
        writer.Int64(dailyLimit);
        writer.EndObject();
    }
    // The compact JSON bytes of writeJson.
    [[nodiscard]] QByteArray toJson() const;
};

// A session handed out by the service: the bearer token for later calls and its account.
struct VerblySession {
    QString token;
    Account account;

    friend bool operator==(const VerblySession &, const VerblySession &) = default;
};
