#include "Notifications/NotificationPanelController.h"

#include "Notifications/NotificationCardView.h"
#include "Theme/FloatingWindow.h"
#include "Theme/ShadowEffect.h"

#include <QEasingCurve>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QWidget>

#include <cmath>

using namespace std::chrono;

namespace {
constexpr int minimumCardHeight = 112;
constexpr int maximumCardHeight = 320;
// Room around the card for its shadow, where a compositor shows it.
constexpr int shadowMargin = 32;
} // namespace

int cardHeight(qreal fittingHeight)
{
    const int height = qMin(int(std::ceil(fittingHeight + 8)), maximumCardHeight);
    return qMax(height, minimumCardHeight);
}

milliseconds cardLifetime(double seconds, milliseconds minimum)
{
    // A negative or broken duration counts as none.
    const double ms = std::isfinite(seconds) ? std::clamp(seconds * 1000.0, 0.0, 1e12) : 0.0;
    return std::max(milliseconds(qint64(std::llround(ms))), minimum);
}

QPoint cardExitOrigin(QPoint from)
{
    return from + QPoint(0, -10);
}

std::unique_ptr<QWidget> NotificationPanelController::createWindow()
{
    // A managed, stay-on-top tool window that never takes the focus: out of task lists and
    // window switching, and below a locked screen.
    auto window = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                         Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    prepareFloatingWindow(window.get());
    // The window type must be set once the native window exists, or it is lost.
    window->winId();
    window->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    // Looks the compositor's selection up now, so that the card need not.
    CompositorQuestion(window.get()).answer();
    return window;
}

NotificationPanelController::NotificationPanelController(const NotificationPayload &payload, Callback onClose,
                                                         Callback onOpen, const Timings &timings, SteadyClock clock,
                                                         QObject *parent, std::unique_ptr<QWidget> window)
    : QObject(parent), m_payload(payload), m_onClose(std::move(onClose)), m_onOpen(std::move(onOpen)),
      m_timings(timings), m_clock(clock ? std::move(clock) : SteadyClock([] { return steady_clock::now(); }))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_deadline.reset();
        m_remaining.reset();
        if (m_onClose)
            m_onClose(id());
    });

    m_window = (window ? std::move(window) : createWindow()).release();
    // Asked while the card is built; afterwards the card follows a compositor that starts or
    // ends while it shows.
    CompositorQuestion compositor(m_window);

    // The age needs only the instant; in UTC it takes no time zone look-up.
    m_card = new NotificationCardView(payload, QDateTime::currentDateTimeUtc(), m_window);
    m_height = cardHeight(m_card->fittingHeight());
    m_card->setCardHeight(m_height);

    fitToCompositor(compositor.answer());
    followCompositor(m_window, [this](bool composited) { fitToCompositor(composited); });

    connect(m_card, &NotificationCardView::closeRequested, this, [this] {
        if (!m_dismissing && m_onClose)
            m_onClose(id());
    });
    // A click while the card fades out at the end of its time still counts: the card is on
    // screen, and the person may have reached it just then.
    connect(m_card, &NotificationCardView::openRequested, this, [this] {
        if (m_openAsked || !m_onOpen)
            return;
        m_openAsked = true;
        m_onOpen(id());
    });
    connect(m_card, &NotificationCardView::hoverChanged, this, &NotificationPanelController::hoverChanged);
}

void NotificationPanelController::fitToCompositor(bool composited)
{
    // The card stays where it stands on screen: its window grows or shrinks by the margin.
    const QPoint at = cardPosition();
    m_margin = composited ? shadowMargin : 0;
    m_card->move(m_margin, m_margin);
    if (!composited) {
        m_card->setGraphicsEffect(nullptr);
    } else if (!m_card->graphicsEffect()) {
        QPointer<NotificationCardView> card(m_card);
        auto *shadow = new ShapeShadowEffect([card] { return card ? card->shape() : QPainterPath(); }, m_card);
        shadow->setShadow(QColor(0, 0, 0, qRound(255 * 0.22)), 20, QPointF(0, 10));
        m_card->setGraphicsEffect(shadow);
    }
    const QSize size(NotificationCardView::cardWidth + 2 * m_margin, m_height + 2 * m_margin);
    if (m_window->size() != size) {
        // Moved and resized in one step, so that the card does not jump for a moment.
        m_window->setMinimumSize(0, 0);
        m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        m_window->setGeometry(QRect(at - QPoint(m_margin, m_margin), size));
        m_window->setFixedSize(size);
    }
    // Only the rounded card takes clicks: the shadow's margin and the corners pass them on.
    applyFloatingShape(m_window, m_card->shape().translated(m_margin, m_margin), composited);
}

NotificationPanelController::~NotificationPanelController()
{
    delete m_window;
}

QPoint NotificationPanelController::cardPosition() const
{
    return m_window->pos() + QPoint(m_margin, m_margin);
}

void NotificationPanelController::setCardPosition(QPoint position)
{
    m_window->move(position - QPoint(m_margin, m_margin));
}

qreal NotificationPanelController::opacity() const
{
    return m_window->windowOpacity();
}

void NotificationPanelController::setOpacity(qreal opacity)
{
    m_window->setWindowOpacity(opacity);
}

void NotificationPanelController::scheduleDismiss(double seconds)
{
    scheduleDismiss(cardLifetime(seconds, m_timings.cardMinimumLifetime));
}

void NotificationPanelController::scheduleDismiss(milliseconds lifetime)
{
    m_timer.stop();
    const milliseconds left = std::max(lifetime, m_timings.cardMinimumLifetime);
    m_remaining = left;
    m_deadline = m_clock() + left;
    m_timer.start(left);
}

void NotificationPanelController::pauseDismissTimer()
{
    if (!m_deadline)
        return;
    const auto left = duration_cast<milliseconds>(*m_deadline - m_clock());
    m_remaining = std::max(left, m_timings.cardMinimumLifetime);
    m_timer.stop();
    m_deadline.reset();
}

void NotificationPanelController::hoverChanged(bool over)
{
    // A card on its way out keeps no timer.
    if (m_dismissing || over == m_hoverPaused)
        return;
    m_hoverPaused = over;
    if (over) {
        pauseDismissTimer();
    } else if (m_remaining) {
        scheduleDismiss(*m_remaining);
    } else {
        scheduleDismiss(m_payload.duration);
    }
}

void NotificationPanelController::stopMove()
{
    if (m_move) {
        m_move->stop();
        delete m_move;
    }
}

void NotificationPanelController::moveTo(QPoint target, bool animated)
{
    stopMove();
    if (!animated) {
        setOpacity(1);
        setCardPosition(target);
        return;
    }
    auto *group = new QParallelAnimationGroup(this);
    auto *fade = new QPropertyAnimation(m_window, "windowOpacity", group);
    fade->setEndValue(1.0);
    auto *slide = new QPropertyAnimation(this, "cardPosition", group);
    slide->setEndValue(target);
    for (QPropertyAnimation *a : {fade, slide}) {
        a->setDuration(int(m_timings.cardSlide.count()));
        a->setEasingCurve(QEasingCurve::OutQuad);
    }
    m_move = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void NotificationPanelController::dismiss(bool animated, std::function<void()> completion)
{
    m_timer.stop();
    m_deadline.reset();
    m_remaining.reset();
    if (m_dismissing)
        return;
    m_dismissing = true;
    stopMove();

    auto finish = [this, completion = std::move(completion)] {
        m_window->hide();
        if (completion)
            completion();
        m_gone = true;
        emit gone();
        deleteLater();
    };
    if (!animated) {
        setOpacity(0);
        finish();
        return;
    }
    auto *group = new QParallelAnimationGroup(this);
    auto *fade = new QPropertyAnimation(m_window, "windowOpacity", group);
    fade->setEndValue(0.0);
    auto *rise = new QPropertyAnimation(this, "cardPosition", group);
    rise->setEndValue(cardExitOrigin(cardPosition()));
    for (QPropertyAnimation *a : {fade, rise}) {
        a->setDuration(int(m_timings.cardFade.count()));
        a->setEasingCurve(QEasingCurve::InOutQuad);
    }
    connect(group, &QAbstractAnimation::finished, this, finish);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}
