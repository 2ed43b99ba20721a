// One notification card: what the card shows and which conversation a click on it opens.
#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

struct NotificationPayload {
    QUuid id;
    // The conversation that a click on the card opens.
    QString botID;
    // The contact's name, its initials on the avatar, and "<language> · <level>".
    QString title;
    QString initials;
    QString subtitle;
    // The newest message, and "<n> new messages" when several arrived.
    QString body;
    std::optional<QString> hint;
    // The contact's accent colour as text ("#5BB6FF"); blue where it does not parse.
    QString accentHex;
    // How long the card stays while the pointer is not on it, in seconds.
    double duration = 9.0;
    QDateTime createdAt;

    bool operator==(const NotificationPayload &) const = default;
};
