/*
 * Paints a filled accent button with an optional symbol and a shadow effect that follows the same
 * rounded shape. Pressing and releasing animate m_progress toward 1 or 0; the scale and fill
 * opacity, and through the scale the shadow's path, are derived from it on every paint, and a
 * disabled button ignores it. While busy, a Spinner child is centred and the label is not drawn.
 * updateLook() recolours the shadow on palette, enable and focus changes.
 */
#include "PrimaryButton.h"

#include "AccessibleWidget.h"

#include "ButtonKeys.h"

#include "Fonts.h"
#include "ShadowEffect.h"
#include "Shapes.h"
#include "Spinner.h"
#include "Theme.h"

#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>
#include <QtMath>

namespace {
constexpr qreal fontPx = 14;
constexpr qreal padding = 20;
constexpr int minHeight = 42;
constexpr qreal radius = 12;
constexpr qreal symbolSide = 15;
constexpr qreal symbolGap = 7;
constexpr int pressMs = 120;

QFont labelFont()
{
    return uiFont(fontPx, FontWeight::semibold);
}
} // namespace

PrimaryButton::PrimaryButton(const QString &title, QWidget *parent)
    : QAbstractButton(parent), m_animation(new QVariantAnimation(this)),
      m_shadow(new ShapeShadowEffect([this] { return shapePath(); }, this)), m_spinner(new Spinner(this))
{
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // The effect calls shapePath(), so the shadow shrinks with the press.
    setGraphicsEffect(m_shadow);
    m_spinner->hide();
    m_animation->setDuration(pressMs);
    m_animation->setEasingCurve(QEasingCurve::OutQuad);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Each animation step stores the progress and repaints; shape and shadow are derived from
        // it at paint time.
        m_progress = value.toReal();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, &PrimaryButton::followPressed);
    connect(this, &QAbstractButton::released, this, &PrimaryButton::followPressed);
    connect(Theme::instance(), &Theme::paletteChanged, this, &PrimaryButton::updateLook);
    setTitle(title);
    // Starts with a fixed width; setFullWidth(true) lets the button stretch.
    setFullWidth(false);
    updateLook();
}

void PrimaryButton::setTitle(const QString &title)
{
    m_title = title;
    // Set again on every refresh: only a real change is told (a focused button renamed to the
    // same text would be a change a screen reader cannot speak).
    Accessibility::setName(this, title);
    updateGeometry();
    update();
}

void PrimaryButton::setSymbol(std::optional<Symbol> symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

void PrimaryButton::setFullWidth(bool fullWidth)
{
    m_fullWidth = fullWidth;
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

void PrimaryButton::setBusy(bool busy)
{
    // A repeated value does nothing.
    if (busy == m_busy)
        return;
    m_busy = busy;
    m_spinner->setVisible(busy);
    update();
}

QSizeF PrimaryButton::labelSize() const
{
    const QFontMetricsF metrics(labelFont());
    qreal width = metrics.horizontalAdvance(m_title);
    if (m_symbol)
        width += symbolSide + (m_title.isEmpty() ? 0 : symbolGap);
    // Example: a title 60 px wide with a symbol gives 60 + 15 + 7 = 82 px; the height is the
    // larger of the text height and 15.
    return {width, qMax(metrics.height(), m_symbol ? symbolSide : 0)};
}

QSize PrimaryButton::sizeHint() const
{
    const QSizeF label = labelSize();
    // 20 px each side, and never under 42 px tall.
    return {qCeil(label.width() + 2 * padding), qMax(minHeight, qCeil(label.height()))};
}

QSize PrimaryButton::minimumSizeHint() const
{
    // A full-width button may shrink to its padding alone.
    return m_fullWidth ? QSize(qCeil(2 * padding), sizeHint().height()) : sizeHint();
}

qreal PrimaryButton::currentScale() const
{
    // Pressed fully, the button draws at 98 %; disabled, at full size.
    return isEnabled() ? 1.0 - 0.02 * m_progress : 1.0;
}

qreal PrimaryButton::currentFillOpacity() const
{
    // Pressed fully, the fill is at 80 %; disabled, a fixed 40 %.
    return isEnabled() ? 1.0 - 0.2 * m_progress : 0.4;
}

bool PrimaryButton::paintsShadow() const
{
    return m_shadow->paintsShadow();
}

QPainterPath PrimaryButton::shapePath() const
{
    const qreal s = currentScale();
    const QRectF full(rect());
    QRectF scaled(0, 0, full.width() * s, full.height() * s);
    // Scaled about the centre, with the radius scaled alike.
    scaled.moveCenter(full.center());
    return continuousRoundedRect(scaled, radius * s);
}

bool PrimaryButton::hitButton(const QPoint &pos) const
{
    // Hits are tested against the unscaled shape at the pixel's centre, so a press does not shrink
    // the target.
    return continuousRoundedRect(QRectF(rect()), radius).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void PrimaryButton::followPressed()
{
    const qreal target = isDown() && isEnabled() ? 1.0 : 0.0;
    // Only a new target restarts the animation; a repeated press or release is ignored.
    if (target == m_target)
        return;
    m_target = target;
    m_animation->stop();
    // A hidden button jumps straight to the target, with nothing shown to animate.
    if (!isVisible()) {
        m_progress = target;
        return;
    }
    // The animation starts from the current progress, so a release mid-press reverses from where
    // it is.
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(target);
    m_animation->start();
}

void PrimaryButton::updateLook()
{
    const AppColors &palette = Theme::instance()->palette();
    // A disabled button casts no shadow: its colour goes transparent.
    m_shadow->setShadow(isEnabled() ? withAlpha(palette.accent, 0.25) : QColor(Qt::transparent), 8, QPointF(0, 3));
    update();
}

void PrimaryButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Disabling while pressed sends the progress back to 0, since the target counts only when
        // enabled.
        followPressed();
        updateLook();
    }
}

void PrimaryButton::focusInEvent(QFocusEvent *event)
{
    // Focus in and out repaint, so the focus ring appears or goes.
    QAbstractButton::focusInEvent(event);
    updateLook();
}

void PrimaryButton::focusOutEvent(QFocusEvent *event)
{
    QAbstractButton::focusOutEvent(event);
    updateLook();
}

void PrimaryButton::paintEvent(QPaintEvent *)
{
    // Programmatic setDown() sends no signal; catch up here.
    const qreal target = isDown() && isEnabled() ? 1.0 : 0.0;
    if (target != m_target)
        followPressed();

    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(shapePath(), withAlpha(palette.accent, currentFillOpacity()));
    // The focus ring lies inside the edge: the effect's ring outside it is cut off by the window.
    if (showsFocusRing(this))
        paintFocusRing(p, shapePath(), QColor(Qt::white));

    const qreal s = currentScale();
    // The label is scaled about the centre to match the shrunk shape.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(s, s);
    p.translate(-width() / 2.0, -height() / 2.0);
    if (m_busy) {
        // The spinner is a child widget, beyond the painter's scale; it is only centred here.
        m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
        return;
    }
    const QSizeF label = labelSize();
    // Symbol and title are placed as one block centred across the width. Example: width 200 and
    // label 82 give x = 59; the symbol spans 59 to 74 and the title starts at 81.
    qreal x = (width() - label.width()) / 2;
    const QColor white(Qt::white);
    if (m_symbol) {
        drawSymbol(p, *m_symbol, QRectF(x, (height() - symbolSide) / 2, symbolSide, symbolSide), white, 1.25);
        x += symbolSide + symbolGap;
    }
    p.setFont(labelFont());
    p.setPen(white);
    p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
}

bool PrimaryButton::event(QEvent *event)
{
    // An event ButtonKeys::handleReturn reports as handled stops here.
    if (ButtonKeys::handleReturn(this, event))
        return true;
    return QAbstractButton::event(event);
}
