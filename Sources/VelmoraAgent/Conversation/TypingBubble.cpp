/*
 * Draws the typing bubble: a bubble outline with three dots whose opacity and lift follow a sine
 * wave. The wave's phase is read from the wall clock at each paint, so bubbles painted at the same
 * moment show the same frame. A timer asks for a repaint about 30 times a second, and it runs only
 * while the widget is shown. A palette change also repaints, and a fixed phase can replace the
 * clock's.
 */
#include "TypingBubble.h"

#include "BubbleShape.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"

#include <QDateTime>
#include <QPainter>

#include <cmath>
#include <numbers>

namespace {

// Length of one wave in seconds, as phaseAt() divides by it.
constexpr double cycle = 1.3;
// Phase offset per dot: dot 1 trails dot 0 by 0.16 of a cycle, about 0.21 s.
constexpr double lag = 0.16;
// 1 January 2001, 00:00 UTC, in milliseconds since 1970.
constexpr qint64 referenceEpochMs = 978307200000LL;

} // namespace

TypingBubble::TypingBubble(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    m_timer.setInterval(33); // about 30 frames a second
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(Theme::instance(), &Theme::paletteChanged, this, qOverload<>(&QWidget::update));
}

qreal TypingBubble::phaseAt(double seconds)
{
    // fmod keeps the sign of its argument, so times before the reference come out negative and are
    // moved up by one: -0.13 s gives -0.1, which becomes 0.9.
    const double phase = std::fmod(seconds, cycle) / cycle;
    return phase < 0 ? phase + 1 : phase;
}

TypingBubble::Dot TypingBubble::dot(qreal phase, int index)
{
    // Negative sine is clamped to zero, so each dot rests for half the cycle. For example, at
    // phase 0.25 dot 0 has s = 1 (opacity 1, lift 3), while dot 1 has s = sin(2π·0.09) ≈ 0.54
    // (opacity ≈ 0.68, lift ≈ 1.6).
    const double s = std::max(0.0, std::sin(2 * std::numbers::pi * (phase - lag * index)));
    return Dot{0.3 + 0.7 * s, 3 * s};
}

QSize TypingBubble::sizeHint() const
{
    // 3·7 + 2·5 + 2·16 = 63 px wide and 7 + 2·15 = 37 px tall, with no dependence on content.
    return QSize(int(3 * dotSize + 2 * dotSpacing + 2 * paddingX), int(dotSize + 2 * paddingY));
}

void TypingBubble::setFocusRing(bool shown)
{
    if (m_focusRing == shown)
        return;
    m_focusRing = shown;
    update();
}

void TypingBubble::setFixedPhase(qreal phase)
{
    m_fixedPhase = phase;
    update();
}

void TypingBubble::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 1 px cosmetic stroke falls on pixel centres inside the widget.
    const QPainterPath path = BubbleShape{false}.path(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.fillPath(path, palette.card);
    QPen pen(palette.stroke, 1);
    pen.setCosmetic(true);
    painter.strokePath(path, pen);
    if (m_focusRing)
        paintFocusRing(painter, path, palette.accent);

    const double seconds = double(QDateTime::currentMSecsSinceEpoch() - referenceEpochMs) / 1000.0;
    // A fixed phase of zero or more overrides the clock.
    const qreal phase = m_fixedPhase >= 0 ? m_fixedPhase : phaseAt(seconds);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        const Dot d = dot(phase, i);
        QColor color = palette.secondary;
        color.setAlphaF(float(color.alphaF() * d.opacity));
        painter.setBrush(color);
        // The lift is subtracted from y, so a rising dot moves up into the top padding.
        const QRectF box(paddingX + i * (dotSize + dotSpacing), paddingY - d.lift, dotSize, dotSize);
        painter.drawEllipse(box);
    }
}

void TypingBubble::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The timer runs only while the widget is shown, so a hidden bubble costs no repaints.
    m_timer.start();
}

void TypingBubble::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}
