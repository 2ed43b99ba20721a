/*
 * Draws a blurred, coloured copy of a widget's outline behind the widget, then the widget itself,
 * then an optional ring around it. The outline comes from a callback on every paint. The blurred
 * image is rebuilt only when its cache key changes. The effect's bounding rect is widened by the
 * blur and the offset so the shadow is not clipped.
 */
#include "ShadowEffect.h"

#include <QPainter>
#include <QtMath>

#include <vector>

namespace {

// One horizontal and one vertical box-blur pass over the alpha channel of an ARGB image.
void boxBlur(QImage &image, int radius)
{
    // A radius of 0 leaves the image as it is.
    if (radius < 1)
        return;
    const int w = image.width(), h = image.height();
    uchar *bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    // One buffer holds a row or a column, so the reads are not affected by values already written
    // in the same pass.
    std::vector<int> line(size_t(qMax(w, h)));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w, inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            // The alpha byte of a premultiplied ARGB pixel (little-endian: the fourth byte).
            auto px = [&](int i) -> uchar & {
                const int x = horizontal ? i : o, y = horizontal ? o : i;
                return bits[y * stride + x * 4 + 3];
            };
            for (int i = 0; i < inner; ++i)
                line[size_t(i)] = px(i);
            int sum = 0;
            // A running sum over 2r+1 samples, where pixels beyond the edge count as zero. This
            // makes the shadow fade out toward the image border, and each step costs the same
            // whatever the radius.
            const int window = 2 * radius + 1;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < inner) ? line[size_t(i)] : 0;
            for (int i = 0; i < inner; ++i) {
                // Write the average first, then slide the window by dropping the sample at i - r
                // and adding the one at i + r + 1.
                px(i) = uchar(sum / window);
                const int out = i - radius, in = i + radius + 1;
                sum -= (out >= 0 && out < inner) ? line[size_t(out)] : 0;
                sum += (in >= 0 && in < inner) ? line[size_t(in)] : 0;
            }
        }
    };
    pass(true);
    pass(false);
}

} // namespace

ShapeShadowEffect::ShapeShadowEffect(std::function<QPainterPath()> shape, QObject *parent)
    : QGraphicsEffect(parent), m_shape(std::move(shape))
{
}

void ShapeShadowEffect::setShadow(const QColor &color, qreal blurRadius, QPointF offset)
{
    // Nothing changes unless a value differs, which avoids needless repaints and bounding-rect
    // updates.
    if (color == m_color && blurRadius == m_blur && offset == m_offset)
        return;
    m_color = color;
    m_blur = blurRadius;
    m_offset = offset;
    updateBoundingRect();
    update();
}

void ShapeShadowEffect::setOpacity(qreal opacity)
{
    if (qFuzzyCompare(opacity, m_opacity))
        return;
    m_opacity = opacity;
    update();
}

void ShapeShadowEffect::setOuterRing(const QColor &color)
{
    if (color == m_ring)
        return;
    m_ring = color;
    update();
}

QRectF ShapeShadowEffect::boundingRectFor(const QRectF &rect) const
{
    // Three times half the blur, plus a little slack. For example, blur 12 with offset (0, 4)
    // gives 22 px on the left, right and top and 26 px at the bottom.
    const qreal m = qCeil(m_blur * 1.5) + 4;
    return rect.adjusted(-m + qMin(qreal(0), m_offset.x()), -m + qMin(qreal(0), m_offset.y()),
                         m + qMax(qreal(0), m_offset.x()), m + qMax(qreal(0), m_offset.y()));
}

const QImage &ShapeShadowEffect::shadowImage(const QPainterPath &shape, qreal dpr)
{
    const QRectF bounds = shape.boundingRect();
    // Size, blur, scale, colour and element count make up the key, so any shape with the same
    // values reuses the cached image.
    const QString key = QStringLiteral("%1x%2/%3/%4/%5/%6")
                            .arg(bounds.width())
                            .arg(bounds.height())
                            .arg(m_blur)
                            .arg(dpr)
                            .arg(m_color.rgba())
                            .arg(shape.elementCount());
    if (key == m_cacheKey)
        return m_cache;
    // A Gaussian of sigma = blur / 2, approximated by three box passes.
    const qreal sigma = m_blur / 2 * dpr;
    // The width of a box whose three passes approach sigma. For example, blur 12 at dpr 1 gives
    // sigma 6 and sqrt(145) / 2 - 0.5 ≈ 5.5, which rounds to a box of 6 and a margin of 20 device
    // pixels.
    const int box = qMax(0, qRound(std::sqrt(12.0 * sigma * sigma / 3 + 1) / 2 - 0.5));
    // Each pass spreads the alpha by up to one box width, so three passes need at least 3 * box
    // pixels of empty border.
    const int margin = 3 * box + 2;
    QImage image(QSize(qCeil(bounds.width() * dpr) + 2 * margin, qCeil(bounds.height() * dpr) + 2 * margin),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(margin, margin);
        p.scale(dpr, dpr);
        p.translate(-bounds.topLeft());
        p.fillPath(shape, Qt::black);
    }
    for (int i = 0; i < 3; ++i)
        boxBlur(image, box);
    // Colour the blurred alpha.
    {
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // SourceIn keeps the blurred alpha and replaces the colour with the shadow colour, scaled
        // by the alpha of m_color.
        p.fillRect(image.rect(), m_color);
    }
    image.setDevicePixelRatio(dpr);
    // The offset stores the margin in device pixels so that draw can move the image back by it.
    image.setOffset(QPoint(margin, margin));
    m_cache = image;
    m_cacheKey = key;
    return m_cache;
}

void ShapeShadowEffect::draw(QPainter *painter)
{
    const QPainterPath shape = m_shape ? m_shape() : QPainterPath();
    if (paintsShadow() && !shape.isEmpty()) {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QImage &image = shadowImage(shape, dpr);
        // The margin converted back to logical pixels, so the blurred shape lands under the real
        // one, moved by m_offset.
        const QPointF margin = QPointF(image.offset()) / dpr;
        painter->save();
        // Multiplies the painter's own opacity rather than replacing it, so the shadow fades
        // together with any fade already applied.
        painter->setOpacity(painter->opacity() * m_opacity);
        painter->drawImage(shape.boundingRect().topLeft() + m_offset - margin, image);
        painter->restore();
    }
    drawSource(painter);
    if (m_ring.isValid() && !shape.isEmpty()) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(m_ring, 2.0));
        // A ring 1.5 px outside the edge.
        const QRectF b = shape.boundingRect();
        QTransform grow;
        grow.translate(b.center().x(), b.center().y());
        // Grows the bounding box by 5 px, 2.5 px on each side; the 2 px pen centred there covers
        // 1.5 to 3.5 px outside. For example, a width of 100 scales by 1.05.
        grow.scale((b.width() + 5) / b.width(), (b.height() + 5) / b.height());
        grow.translate(-b.center().x(), -b.center().y());
        painter->drawPath(grow.map(shape));
        painter->restore();
    }
}
