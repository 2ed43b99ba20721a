/*
 * Draws the product mark, its pulsing variant and the animated motto, all from one shared clock.
 * The clock is a replaceable function, or else wall-clock milliseconds counted from the 2001
 * reference. Pure functions turn a clock value into ring sizes and the motto gradient, so a frame
 * depends only on the value it is given. BrandAnimation's timer only asks for repaints while the
 * widget is shown, and each paint reads the clock afresh. The static mark is cached as an image
 * per size and pixel ratio.
 */
#include "BrandMark.h"

#include "AppColors.h"
#include "AppIdentity.h"
#include "ColorHex.h"
#include "Fonts.h"
#include "Shapes.h"
#include "Theme.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QTimer>
#include <QtMath>

namespace {

// 2001-01-01T00:00:00Z in milliseconds since the Unix epoch.
constexpr qint64 referenceDateMs = 978307200000;

std::function<qint64()> &clockFunction()
{
    // Empty until setClock stores a function; nowMs then uses the wall clock.
    static std::function<qint64()> clock;
    return clock;
}

QColor hex(QStringView text)
{
    return colorFromHex(text).value_or(fallbackAccentColor());
}

} // namespace

qint64 BrandClock::nowMs()
{
    if (const auto &clock = clockFunction())
        return clock();
    return QDateTime::currentMSecsSinceEpoch() - referenceDateMs;
}

void BrandClock::setClock(std::function<qint64()> clock)
{
    clockFunction() = std::move(clock);
}

PulseRing pulseRing(qint64 ms, int index)
{
    constexpr qint64 cycle = 2400;
    // The double modulo keeps negative clock values in [0, 2400): ms = -600 gives 1800, so p =
    // 0.75.
    const qreal p = qreal(((ms % cycle) + cycle) % cycle) / cycle;
    // Ring 1 runs half a cycle behind ring 0; subtracting the floor wraps q back into [0, 1).
    qreal q = p + index * 0.5;
    q -= std::floor(q);
    // Each ring grows from 72 to 120 while fading from 0.35 to 0: q = 0.5 gives diameter 96 and
    // opacity 0.175.
    return {PulsingMark::side * (0.6 + 0.4 * q), 0.35 * (1 - q)};
}

qreal mottoPhase(qint64 ms)
{
    constexpr qint64 cycle = 9000;
    return qreal(((ms % cycle) + cycle) % cycle) / cycle;
}

QLinearGradient mottoGradient(qreal phase, const QRectF &bounds)
{
    const qreal y = bounds.center().y();
    // The gradient spans two text widths, starting one width left of the text; the phase slides it
    // right by phase × width.
    QLinearGradient gradient(QPointF(bounds.left() + (phase - 1) * bounds.width(), y),
                             QPointF(bounds.left() + (phase + 1) * bounds.width(), y));
    const QList<QColor> &colors = mottoColors();
    // Eleven stops cycle the five colours twice, so positions 0, 0.5 and 1 share colour 0. The
    // pattern repeats every text width, which makes phase 1 look exactly like phase 0 and the loop
    // seamless.
    for (int i = 0; i <= 10; ++i)
        gradient.setColorAt(i / 10.0, colors[i % 5]);
    return gradient;
}

BrandMark::BrandMark(qreal size, QWidget *parent) : QWidget(parent), m_size(size)
{
    setFixedSize(sizeHint());
}

QString BrandMark::accessibleText() const
{
    return AppIdentity::displayName;
}

QSize BrandMark::sizeHint() const
{
    return {qCeil(m_size), qCeil(m_size)};
}

void BrandMark::paint(QPainter &p, const QRectF &rect)
{
    // The mark never changes: draw it once per size and pixel ratio, then copy it.
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Shared by every mark and keyed by width and pixel ratio; the rect's height is never used.
    static QHash<QPair<qreal, qreal>, QImage> cache;
    const QPair<qreal, qreal> key(rect.width(), dpr);
    auto it = cache.constFind(key);
    if (it == cache.constEnd()) {
        // Emptied in one go once it holds more than 16 images, which bounds its memory.
        if (cache.size() > 16)
            cache.clear();
        QImage image(QSize(qCeil(rect.width() * dpr), qCeil(rect.width() * dpr)), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        image.setDevicePixelRatio(dpr);
        QPainter painter(&image);
        paintShapes(painter, QRectF(0, 0, rect.width(), rect.width()));
        painter.end();
        it = cache.insert(key, image);
    }
    // The cached square is drawn at the rect's top-left corner.
    p.drawImage(rect.topLeft(), *it);
}

void BrandMark::paintShapes(QPainter &p, const QRectF &rect)
{
    const qreal size = rect.width();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath square = continuousRoundedRect(rect, cornerRadius(size));
    p.fillPath(square, Qt::black);
    // The rim: 0.5 px inside the edge.
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.16f), 0.5));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen width so the 0.5 px rim lies wholly inside the filled square.
    p.drawPath(continuousRoundedRect(rect.adjusted(0.25, 0.25, -0.25, -0.25), cornerRadius(size) - 0.25));

    const qreal u = unit(size);
    p.translate(rect.center());
    // From here on, coordinates are units on a grid centred on the mark; a 108 mark gives 1.3
    // pixels per unit.
    p.scale(u, u);
    p.setPen(Qt::NoPen);
    QPainterPath bubble = continuousRoundedRect(QRectF(-24, -22, 48, 38), 13);
    QPainterPath tail;
    tail.moveTo(-18, 8);
    tail.lineTo(-21, 25);
    tail.lineTo(-4, 14);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble);
    p.drawPath(tail);
    static const QColor dots[] = {hex(u"#266BEB"), hex(u"#FABD24"), hex(u"#DB2626")};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(dots[i]);
        // Three dots of radius 4.2 at x = -12, 0 and 12, just above the bubble's centre.
        p.drawEllipse(QPointF(-12 + 12 * i, -3), 4.2, 4.2);
    }
    p.restore();
}

void BrandMark::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, QRectF(0, 0, m_size, m_size));
}

BrandAnimation::BrandAnimation(QWidget *parent) : QWidget(parent), m_timer(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("frameTimer"));
    m_timer->setInterval(BrandClock::frameIntervalMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    // A tick only schedules a repaint; what is drawn comes from the clock, so late ticks skip
    // frames instead of slowing the motion.
    connect(m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

bool BrandAnimation::isAnimating() const
{
    return m_timer->isActive();
}

void BrandAnimation::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Runs only between show and hide, so hidden animations cost no repaints.
    m_timer->start();
}

void BrandAnimation::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

PulsingMark::PulsingMark(QWidget *parent) : BrandAnimation(parent)
{
    setFixedSize(side, side);
}

QString PulsingMark::accessibleText() const
{
    return AppIdentity::displayName;
}

void PulsingMark::paintFrame(QPainter &p, const QRectF &rect, qint64 ms, const QColor &accent)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    const QPointF centre = rect.center();
    for (int i = 0; i < 2; ++i) {
        const PulseRing ring = pulseRing(ms, i);
        p.setPen(QPen(withAlpha(accent, ring.opacity), 1.5));
        p.drawEllipse(centre, ring.diameter / 2, ring.diameter / 2);
    }
    p.restore();
    // Drawn after restore, so the ring pens cannot affect it; a 68 mark in a 120 square starts 26
    // in.
    BrandMark::paint(p, QRectF(centre.x() - innerMarkSize / 2, centre.y() - innerMarkSize / 2, innerMarkSize,
                               innerMarkSize));
}

void PulsingMark::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The theme's accent is read on every frame, so a palette change shows on the next tick.
    paintFrame(p, QRectF(0, 0, side, side), BrandClock::nowMs(), Theme::instance()->palette().accent);
}

Motto::Motto(qreal fontSize, QWidget *parent)
    : BrandAnimation(parent), m_fontSize(fontSize), m_font(uiFont(fontSize, FontWeight::bold, fontSize * 0.14))
{
    // Its one line keeps its size: a narrow container lets it overflow.
    setFixedSize(sizeHint());
}

QString Motto::text()
{
    return QStringLiteral("TEXT YOUR WAY TO FLUENT");
}

QSize Motto::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    // The text's full advance in the spaced bold font, rounded up.
    return {qCeil(metrics.horizontalAdvance(text())), qCeil(metrics.height())};
}

void Motto::paintFrame(QPainter &p, qint64 ms) const
{
    // The glyphs are drawn once into a mask; each frame fills the gradient through it, which
    // costs a small fill instead of turning every glyph into a path.
    const QRectF bounds(QPointF(0, 0), QSizeF(sizeHint()));
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const QSize pixels(qCeil(bounds.width() * dpr), qCeil(bounds.height() * dpr));
    // The glyph mask and the frame buffer are rebuilt only when the pixel size or ratio changes.
    if (m_mask.size() != pixels || m_mask.devicePixelRatio() != dpr) {
        m_mask = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_mask.setDevicePixelRatio(dpr);
        m_mask.fill(Qt::transparent);
        QPainter painter(&m_mask);
        painter.setFont(m_font);
        painter.setPen(Qt::white);
        painter.drawText(bounds, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text());
        painter.end();
        m_frame = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        m_frame.setDevicePixelRatio(dpr);
    }
    {
        QPainter painter(&m_frame);
        // Source mode overwrites the whole previous frame with the gradient; DestinationIn then
        // keeps it only where the mask's glyphs have alpha.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(bounds, mottoGradient(mottoPhase(ms), bounds));
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(QPointF(0, 0), m_mask);
    }
    p.drawImage(QPointF(0, 0), m_frame);
}

void Motto::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintFrame(p, BrandClock::nowMs());
}
