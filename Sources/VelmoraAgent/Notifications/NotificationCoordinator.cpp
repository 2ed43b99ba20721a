#include "NotificationCoordinator.h"

namespace {
constexpr qsizetype maximumCards = 4;
}

NotificationCoordinator::NotificationCoordinator(OpenConversation onOpenConversation, QObject *parent)
    : QObject(parent), m_onOpenConversation(std::move(onOpenConversation))
{
}

void NotificationCoordinator::show(const NotificationPayload &payload)
{
    m_active.prepend(payload);
    while (m_active.size() > maximumCards)
        m_active.removeLast();
    emit shown(payload);
}

void NotificationCoordinator::dismiss(const QUuid &identifier)
{
    m_active.removeIf([&](const NotificationPayload &p) { return p.id == identifier; });
}

void NotificationCoordinator::openNotification(const QUuid &identifier)
{
    for (qsizetype i = 0; i < m_active.size(); ++i) {
        if (m_active[i].id != identifier)
            continue;
        const NotificationPayload payload = m_active.takeAt(i);
        if (m_onOpenConversation)
            m_onOpenConversation(payload);
        return;
    }
}
