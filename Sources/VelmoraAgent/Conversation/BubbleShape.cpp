/*
 * Traces the bubble outline clockwise from the top edge, giving each corner its own radius. Both
 * top corners and the bottom corner away from the sender use radius, and the sender's bottom
 * corner uses smallRadius. Every radius is capped at half the rectangle's shorter side.
 */
#include "BubbleShape.h"

#include <algorithm>

QPainterPath BubbleShape::path(const QRectF &r) const
{
    // Radii never exceed half the rectangle, so a tiny bubble stays a closed, convex shape.
    const qreal limit = std::max<qreal>(0, std::min(r.width(), r.height()) / 2);
    const qreal big = std::min(radius, limit);
    // With mine set, the small corner sits at the bottom right. For example, in a 100×20 rectangle
    // the limit is 10, so the large corners shrink from 18 to 10 while the small one stays at 6.
    const qreal bottomRight = std::min(mine ? smallRadius : radius, limit);
    const qreal bottomLeft = std::min(mine ? radius : smallRadius, limit);

    QPainterPath path;
    path.moveTo(r.left() + big, r.top());
    path.lineTo(r.right() - big, r.top());
    // Each arcTo sweeps −90 degrees from the point where the previous edge ended: the top at 90,
    // the right at 0, the bottom at 270 and the left at 180. This makes the edges and arcs join
    // into one unbroken outline.
    path.arcTo(QRectF(r.right() - 2 * big, r.top(), 2 * big, 2 * big), 90, -90);
    path.lineTo(r.right(), r.bottom() - bottomRight);
    path.arcTo(QRectF(r.right() - 2 * bottomRight, r.bottom() - 2 * bottomRight, 2 * bottomRight,
                      2 * bottomRight),
               0, -90);
    path.lineTo(r.left() + bottomLeft, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270,
               -90);
    path.lineTo(r.left(), r.top() + big);
    path.arcTo(QRectF(r.left(), r.top(), 2 * big, 2 * big), 180, -90);
    path.closeSubpath();
    return path;
}
