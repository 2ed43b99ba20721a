// One notification card on screen: its floating window, which never takes the focus, its
// auto-dismiss timer (paused while the pointer rests on the card), and its slide, glide and
// fade. The stack decides where the card stands and when it goes.
#pragma once

#include "Notifications/NotificationPayload.h"
#include "Timings.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class NotificationCardView;
class QAbstractAnimation;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The card's height for content that needs fittingHeight: 8 px more, at most 320, at least 112.
int cardHeight(qreal fittingHeight);

// How long a card with a payload duration of seconds stays: never less than minimum.
std::chrono::milliseconds cardLifetime(double seconds, std::chrono::milliseconds minimum);

// Where a fading card ends: 10 px higher.
QPoint cardExitOrigin(QPoint from);

class NotificationPanelController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QPoint cardPosition READ cardPosition WRITE setCardPosition)
public:
    using Callback = std::function<void(const QUuid &)>;

    // onClose: the close button was pressed or the time is up; onOpen: the card was clicked (once,
    // also while it fades out).
    // The window stays hidden until the stack places it. window: one made by createWindow()
    // ahead of time, or none to make it now.
    NotificationPanelController(const NotificationPayload &payload, Callback onClose, Callback onOpen,
                                const Timings &timings = {}, SteadyClock clock = {}, QObject *parent = nullptr,
                                std::unique_ptr<QWidget> window = nullptr);
    ~NotificationPanelController() override;

    // A card's window without its content, hidden: floating above other windows, never taking
    // the focus, translucent, of the notification type, with its native window made. Making it
    // takes a few round trips to the X server, which the stack spends ahead of time.
    static std::unique_ptr<QWidget> createWindow();

    QUuid id() const { return m_payload.id; }
    const NotificationPayload &payload() const { return m_payload; }
    QWidget *panel() const { return m_window; }
    NotificationCardView *card() const { return m_card; }
    bool hasPresented() const { return m_hasPresented; }
    void setHasPresented(bool presented) { m_hasPresented = presented; }

    // The card's height (its window adds a transparent margin for the shadow where a compositor runs).
    int height() const { return m_height; }
    int margin() const { return m_margin; }
    // The card's top left corner on screen.
    QPoint cardPosition() const;
    void setCardPosition(QPoint position);
    qreal opacity() const;
    void setOpacity(qreal opacity);

    // (Re)starts the auto-dismiss timer: the card goes after seconds, but never sooner than the
    // shortest lifetime.
    void scheduleDismiss(double seconds);
    void scheduleDismiss(std::chrono::milliseconds lifetime);
    // Stops the timer and fades the card out (at once when not animated); the window is hidden,
    // completion runs, and the controller deletes itself later.
    void dismiss(bool animated, std::function<void()> completion);
    // Moves the card to target, fading it fully in.
    void moveTo(QPoint target, bool animated);

    // The pointer entered (true) or left (false) the card.
    void hoverChanged(bool over);

    // Timer state: running (deadline set), paused (time left kept), stopped (neither).
    std::optional<std::chrono::steady_clock::time_point> dismissDeadline() const { return m_deadline; }
    std::optional<std::chrono::milliseconds> remainingLifetime() const { return m_remaining; }
    bool isHoverPaused() const { return m_hoverPaused; }
    bool isDismissing() const { return m_dismissing; }
    // The fade-out has ended and gone() was sent; the controller is deleted soon after.
    bool isGone() const { return m_gone; }

signals:
    // The fade-out has ended and the window is hidden (after the completion of dismiss()).
    void gone();

private:
    // Gives the card a transparent margin with its shadow under a compositing manager, and
    // otherwise none, its window masked to the card; the card stays where it stands on screen.
    void fitToCompositor(bool composited);
    void pauseDismissTimer();
    void stopMove();

    NotificationPayload m_payload;
    Callback m_onClose;
    Callback m_onOpen;
    Timings m_timings;
    SteadyClock m_clock;
    QWidget *m_window = nullptr;
    NotificationCardView *m_card = nullptr;
    int m_height = 0;
    int m_margin = 0;
    bool m_hasPresented = false;
    QTimer m_timer;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::optional<std::chrono::milliseconds> m_remaining;
    bool m_hoverPaused = false;
    bool m_dismissing = false;
    bool m_gone = false;
    bool m_openAsked = false;
    QPointer<QAbstractAnimation> m_move;
};
