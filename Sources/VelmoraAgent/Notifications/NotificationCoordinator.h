// The stack of notification cards for messages that arrive while the user looks elsewhere.
// The shell hands each card's payload to show(); a click on a card comes back through
// onOpenConversation.
#pragma once

#include "NotificationPayload.h"

#include <QList>
#include <QObject>

#include <functional>

class NotificationCoordinator : public QObject {
    Q_OBJECT
public:
    using OpenConversation = std::function<void(const NotificationPayload &)>;

    explicit NotificationCoordinator(OpenConversation onOpenConversation, QObject *parent = nullptr);

    // Puts a card on top of the stack.
    void show(const NotificationPayload &payload);
    // Takes a card away; an id that is not in the stack changes nothing.
    void dismiss(const QUuid &identifier);
    // Takes a card away and opens its conversation; an id not in the stack changes nothing.
    void openNotification(const QUuid &identifier);

    // The cards on screen, newest first.
    [[nodiscard]] const QList<NotificationPayload> &activePayloads() const { return m_active; }

signals:
    void shown(const NotificationPayload &payload);

private:
    OpenConversation m_onOpenConversation;
    QList<NotificationPayload> m_active;
};
