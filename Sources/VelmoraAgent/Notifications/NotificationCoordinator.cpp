/*
 * Keeps the stack of notification cards: show() builds a panel controller for each payload and
 * puts it, with its payload, at the front of two lists that share indices, trims the stack to four
 * and lays it out on the preferred screen. A card taken out by dismiss() or openNotification()
 * leaves both lists at the same index through take(), then waits in m_leaving while it fades.
 * Panels call back through lambdas guarded by a QPointer, so a late callback does nothing once the
 * coordinator is destroyed. After each slide a spare hidden window is made, and the next card
 * takes it.
 */
#include "Notifications/NotificationCoordinator.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace {
constexpr qsizetype maximumCards = 4;
constexpr int leftInset = 24;
constexpr int topInset = 26;
constexpr int cardGap = 32;
} // namespace

// Example: an available area at (0,0) and heights {112, 200} give (24,26) and (24,170), since 26 +
// 112 + 32 = 170.
QList<QPoint> cardOrigins(const QRect &available, const QList<int> &heights)
{
    QList<QPoint> origins;
    int top = available.top() + topInset;
    for (int height : heights) {
        origins.append(QPoint(available.left() + leftInset, top));
        top += height + cardGap;
    }
    return origins;
}

QPoint cardEntryOrigin(QPoint target)
{
    return target + QPoint(-20, -12);
}

NotificationCoordinator::NotificationCoordinator(OpenConversation onOpenConversation, QObject *parent)
    : NotificationCoordinator(std::move(onOpenConversation), Timings{}, {}, parent)
{
}

NotificationCoordinator::NotificationCoordinator(OpenConversation onOpenConversation, const Timings &timings,
                                                 SteadyClock clock, QObject *parent)
    : QObject(parent), m_onOpenConversation(std::move(onOpenConversation)), m_timings(timings),
      m_clock(std::move(clock))
{
}

// The cards, also those still fading, are children and go with the stack.
NotificationCoordinator::~NotificationCoordinator() = default;

void NotificationCoordinator::show(const NotificationPayload &payload)
{
    // The panel keeps these callbacks, so each checks that the coordinator still exists before
    // using it.
    QPointer<NotificationCoordinator> self(this);
    auto onClose = [self](const QUuid &id) {
        if (self)
            self->dismiss(id);
    };
    auto onOpen = [self](const QUuid &id) {
        if (self)
            self->openNotification(id);
    };
    auto *panel =
        new NotificationPanelController(payload, onClose, onOpen, m_timings, m_clock, this, std::move(m_nextWindow));
    // Both lists are prepended together, so m_panels[i] and m_active[i] always describe the same
    // card.
    m_panels.prepend(panel);
    m_active.prepend(payload);

    // At most four: the oldest goes quietly, without a layout of its own.
    while (m_panels.size() > maximumCards) {
        NotificationPanelController *oldest = m_panels.takeLast();
        m_active.removeLast();
        // Gets an empty completion, so its fade does not lay the stack out again.
        leave(oldest);
        oldest->dismiss(true, {});
    }
    // Only the new card slides; the cards below jump to their new places at once.
    layoutPanels(true, panel->id());
    panel->scheduleDismiss(payload.duration);
    // The next card's window is made once this one stands, not while it is still on its way.
    QTimer::singleShot(m_timings.cardSlide, this, &NotificationCoordinator::prepareWindow);
    emit shown(payload);
}

void NotificationCoordinator::prepareWindow()
{
    // Does nothing while a prepared window is still waiting.
    if (!m_nextWindow)
        m_nextWindow = NotificationPanelController::createWindow();
}

NotificationPanelController *NotificationCoordinator::take(const QUuid &identifier)
{
    for (qsizetype i = 0; i < m_panels.size(); ++i) {
        if (m_panels[i]->id() == identifier) {
            // Relies on the two lists sharing indices.
            m_active.removeAt(i);
            return m_panels.takeAt(i);
        }
    }
    return nullptr;
}

void NotificationCoordinator::dismiss(const QUuid &identifier)
{
    NotificationPanelController *panel = take(identifier);
    if (!panel)
        return;
    leave(panel);
    // The cards below keep their places until the fade has finished.
    QPointer<NotificationCoordinator> self(this);
    panel->dismiss(true, [self] {
        if (self)
            self->layoutPanels(true);
    });
}

void NotificationCoordinator::leave(NotificationPanelController *panel)
{
    // Drops entries whose controllers have already deleted themselves, so the list does not keep
    // growing.
    m_leaving.removeAll(nullptr);
    m_leaving.append(panel);
}

void NotificationCoordinator::openNotification(const QUuid &identifier)
{
    QPointer<NotificationCoordinator> self(this);
    NotificationPanelController *panel = take(identifier);
    if (!panel) {
        // A card on its way out opens once it is gone; one that is gone already (its window is
        // still there for a moment, and the click reached it) opens now. The card asks once.
        for (const QPointer<NotificationPanelController> &leaving : std::as_const(m_leaving)) {
            if (!leaving || leaving->id() != identifier)
                continue;
            const NotificationPayload payload = leaving->payload();
            // Gone means the fade has ended and the window is hidden, but the controller is not
            // yet deleted.
            if (leaving->isGone()) {
                if (m_onOpenConversation)
                    m_onOpenConversation(payload);
                return;
            }
            // The controller emits gone after its completion runs, just before it deletes itself.
            connect(leaving, &NotificationPanelController::gone, this, [self, payload] {
                if (self && self->m_onOpenConversation)
                    self->m_onOpenConversation(payload);
            });
            return;
        }
        return;
    }
    // The payload is copied into the lambda because the panel deletes itself once the fade ends.
    panel->dismiss(true, [self, payload = panel->payload()] {
        if (!self)
            return;
        self->layoutPanels(true);
        if (self->m_onOpenConversation)
            self->m_onOpenConversation(payload);
    });
}

void NotificationCoordinator::layoutPanels(bool animated, const std::optional<QUuid> &animatingPanelID)
{
    QScreen *screen = preferredScreen();
    if (!screen)
        return;
    QList<int> heights;
    for (NotificationPanelController *panel : std::as_const(m_panels))
        heights.append(panel->height());
    const QList<QPoint> origins = cardOrigins(screen->availableGeometry(), heights);
    for (qsizetype i = 0; i < m_panels.size(); ++i) {
        NotificationPanelController *panel = m_panels[i];
        const QPoint target = origins[i];
        // With no id given, every card animates; with one, only that card does.
        const bool animate = animated && (!animatingPanelID || *animatingPanelID == panel->id());
        // On its first layout a card starts transparent at its entry origin and is shown there, so
        // moveTo fades it in while it slides.
        if (!panel->hasPresented()) {
            panel->setOpacity(0);
            panel->setCardPosition(cardEntryOrigin(target));
            panel->panel()->show();
            panel->setHasPresented(true);
        }
        panel->moveTo(target, animate);
    }
}

QScreen *NotificationCoordinator::preferredScreen()
{
    // Without a primary screen, the screen at (0,0) is chosen, then the first one; with none,
    // layoutPanels places nothing.
    if (QScreen *primary = QGuiApplication::primaryScreen())
        return primary;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        if (screen->geometry().topLeft() == QPoint(0, 0))
            return screen;
    }
    return screens.isEmpty() ? nullptr : screens.first();
}
