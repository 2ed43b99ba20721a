/*
 * Paints a capsule of wrapped text with a shadow effect that follows the same capsule, and builds
 * its slide-and-fade transition. The size policy and heightForWidth let a layout give it up to its
 * one-line width and then ask for the wrapped height; paintEvent wraps within the same padding.
 * The opacity property drives both the painted capsule and the shadow, so the fade dims them
 * together.
 */
#include "NoticeView.h"

#include "ColorHex.h"
#include "AppColors.h"
#include "Fonts.h"
#include "ShadowEffect.h"
#include "Shapes.h"
#include "Theme.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QtMath>

namespace {
constexpr qreal padX = 16;
constexpr qreal padY = 10;
constexpr int textFlags = Qt::AlignCenter | Qt::TextWordWrap;
} // namespace

// The shadow asks for the path each time it draws, so it follows the widget's current size.
NoticeView::NoticeView(const QString &text, QWidget *parent)
    : QWidget(parent), m_shadow(new ShapeShadowEffect(
                           [this] { return capsulePath(QRectF(rect())); }, this))
{
    m_shadow->setShadow(QColor::fromRgbF(0, 0, 0, 0.2f), 10, QPointF(0, 4));
    setGraphicsEffect(m_shadow);
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Mouse events pass through to whatever lies beneath the notice.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    repaintOnThemeChange(this);
    setText(text);
}

void NoticeView::setText(const QString &text)
{
    m_text = text;
    // Also tells a screen reader of the new sentence.
    setAccessibleName(text);
    updateGeometry();
    update();
}

void NoticeView::setOpacity(qreal opacity)
{
    // Values outside 0 to 1 are clamped; the shadow gets the same value.
    m_opacity = qBound(qreal(0), opacity, qreal(1));
    m_shadow->setOpacity(m_opacity);
    update();
}

QColor NoticeView::backgroundColor() const
{
    const bool dark = Theme::instance()->palette().dark;
    // If the hex string does not parse, the fallback accent colour is used.
    return colorFromHex(dark ? u"#E5E7EB" : u"#1F2937").value_or(fallbackAccentColor());
}

QColor NoticeView::textColor() const
{
    return Theme::instance()->palette().dark ? QColor(Qt::black) : QColor(Qt::white);
}

QFont NoticeView::textFont() const
{
    return uiFont(13, FontWeight::medium);
}

QRectF NoticeView::textBoxFor(int width) const
{
    const QFontMetricsF metrics(textFont());
    // At least 1 px of text width even when the width is under 32 px; the tall rect leaves the
    // height unbounded, so the box grows with the wrapped lines.
    const qreal available = qMax(qreal(1), width - 2 * padX);
    return metrics.boundingRect(QRectF(0, 0, available, 1e6), textFlags, m_text);
}

QSize NoticeView::sizeHint() const
{
    const QFontMetricsF metrics(textFont());
    const qreal width = metrics.horizontalAdvance(m_text);
    // Width is the unwrapped line plus 16 px each side and one more pixel; height is one line plus
    // 10 px above and below.
    return {qCeil(width + 2 * padX) + 1, qCeil(metrics.height() + 2 * padY)};
}

int NoticeView::heightForWidth(int width) const
{
    return qCeil(textBoxFor(width).height() + 2 * padY);
}

void NoticeView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    p.fillPath(capsulePath(QRectF(rect())), backgroundColor());
    p.setFont(textFont());
    p.setPen(textColor());
    p.drawText(QRectF(rect()).adjusted(padX, padY, -padX, -padY), textFlags, m_text);
}

QAbstractAnimation *NoticeView::transition(NoticeView *notice, bool entering, QPoint rest,
                                           std::chrono::milliseconds duration)
{
    // Without a parent the bottom is taken as just below rest.
    const int bottom = notice->parentWidget() ? notice->parentWidget()->height() : rest.y() + notice->height();
    // Example: parent height 600, rest.y 540, notice height 40 puts below at y 600, under the
    // parent's bottom; when the parent is shorter, the max still moves the notice a full height
    // below rest.
    const QPoint below(rest.x(), qMax(bottom, rest.y() + notice->height()));
    // The group is parented to the notice, so it goes with it; both animations share duration and
    // easing.
    auto *group = new QParallelAnimationGroup(notice);
    auto *slide = new QPropertyAnimation(notice, "pos", group);
    auto *fade = new QPropertyAnimation(notice, "opacity", group);
    for (QPropertyAnimation *animation : {slide, fade}) {
        animation->setDuration(int(duration.count()));
        animation->setEasingCurve(QEasingCurve::InOutQuad);
    }
    slide->setStartValue(entering ? below : rest);
    slide->setEndValue(entering ? rest : below);
    fade->setStartValue(entering ? 0.0 : 1.0);
    fade->setEndValue(entering ? 1.0 : 0.0);
    return group;
}
