// The views' way of following the state: every change asks for a refresh, and all the asks of one
// turn of the event loop become a single refresh on the next turn.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <functional>

class CoalescedRefresh {
public:
    // `owner` is the view: a refresh still queued when it goes never runs.
    CoalescedRefresh(QObject *owner, std::function<void()> refresh)
        : m_owner(owner), m_refresh(std::move(refresh))
    {
    }
    CoalescedRefresh(const CoalescedRefresh &) = delete;
    CoalescedRefresh &operator=(const CoalescedRefresh &) = delete;

    // Queues the refresh unless one is queued already.
    void request()
    {
        if (m_pending)
            return;
        m_pending = true;
        QMetaObject::invokeMethod(
            m_owner,
            [this] {
                if (!m_pending)
                    return;
                m_pending = false;
                m_refresh();
            },
            Qt::QueuedConnection);
    }

    // A refresh that runs now makes the queued one unnecessary.
    void cancel() { m_pending = false; }

    [[nodiscard]] bool isPending() const { return m_pending; }

private:
    QObject *m_owner;
    std::function<void()> m_refresh;
    bool m_pending = false;
};
