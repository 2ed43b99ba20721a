// The stack of notification cards for messages that arrive while the user looks elsewhere:
// newest on top, at most four, in the top left corner of the primary screen. The shell hands
// each card's payload to show(); a click on a card comes back through onOpenConversation once
// the card has faded out.
#pragma once

#include "Notifications/NotificationPanelController.h"
#include "Notifications/NotificationPayload.h"
#include "Timings.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>

class QScreen;

// Where the cards of the given heights stand, top to bottom, in an available area (panels
// excluded): 24 px from its left edge, the first 26 px below its top, each next one 32 px below
// the bottom of the one above.
QList<QPoint> cardOrigins(const QRect &available, const QList<int> &heights);
// Where a new card starts its slide into target: 20 px to the left and 12 px higher.
QPoint cardEntryOrigin(QPoint target);

class NotificationCoordinator : public QObject {
    Q_OBJECT
public:
    using OpenConversation = std::function<void(const NotificationPayload &)>;

    explicit NotificationCoordinator(OpenConversation onOpenConversation, QObject *parent = nullptr);
    NotificationCoordinator(OpenConversation onOpenConversation, const Timings &timings, SteadyClock clock = {},
                            QObject *parent = nullptr);
    ~NotificationCoordinator() override;

    // Puts a card on top of the stack; the oldest goes when that makes five.
    void show(const NotificationPayload &payload);
    // Makes the next card's window now, while the program is idle, so that show() has less to
    // do; once made it waits, hidden, for the next card. The stack calls it itself once a new
    // card has slid into place.
    void prepareWindow();
    // Takes a card away; an id that is not in the stack changes nothing.
    void dismiss(const QUuid &identifier);
    // Takes a card away and, once it has faded out, opens its conversation. A card that is
    // already fading out (its time ran out, or a newer card pushed it out) opens its
    // conversation once it is gone, and one that is gone already (not yet deleted) at once;
    // any other id changes nothing.
    void openNotification(const QUuid &identifier);

    // The cards on screen, newest first.
    [[nodiscard]] const QList<NotificationPayload> &activePayloads() const { return m_active; }
    [[nodiscard]] const QList<NotificationPanelController *> &activePanels() const { return m_panels; }

signals:
    void shown(const NotificationPayload &payload);

private:
    NotificationPanelController *take(const QUuid &identifier);
    // Keeps a card taken from the stack until its fade-out ends.
    void leave(NotificationPanelController *panel);
    void layoutPanels(bool animated, const std::optional<QUuid> &animatingPanelID = std::nullopt);
    static QScreen *preferredScreen();

    OpenConversation m_onOpenConversation;
    Timings m_timings;
    SteadyClock m_clock;
    QList<NotificationPayload> m_active;
    QList<NotificationPanelController *> m_panels;
    // Cards taken from the stack that are still fading out.
    QList<QPointer<NotificationPanelController>> m_leaving;
    std::unique_ptr<QWidget> m_nextWindow;
};
