#include "Shapes.h"

#include <QPainter>
#include <QWidget>

QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    if (rect.isEmpty())
        return path;
    const qreal half = qMin(rect.width(), rect.height()) / 2;
    const qreal r = qBound(qreal(0), radius, half);
    if (r <= 0) {
        path.addRect(rect);
        return path;
    }
    // a: where the curve leaves the straight edge; c: where its control points sit. The curve
    // passes through the same point on the diagonal as a circular arc of radius r, so the
    // corner looks as large as the radius says.
    const qreal a = qMin(r * 1.28, half);
    const qreal c = qMax(qreal(0), (r * 2.3431 - a) / 3);
    const qreal l = rect.left(), t = rect.top(), rr = rect.right(), b = rect.bottom();
    path.moveTo(l + a, t);
    path.lineTo(rr - a, t);
    path.cubicTo(rr - c, t, rr, t + c, rr, t + a);
    path.lineTo(rr, b - a);
    path.cubicTo(rr, b - c, rr - c, b, rr - a, b);
    path.lineTo(l + a, b);
    path.cubicTo(l + c, b, l, b - c, l, b - a);
    path.lineTo(l, t + a);
    path.cubicTo(l, t + c, l + c, t, l + a, t);
    path.closeSubpath();
    return path;
}

QPainterPath capsulePath(const QRectF &rect)
{
    QPainterPath path;
    const qreal r = qMin(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, r, r);
    return path;
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(qBound(qreal(0), alpha, qreal(1)) * color.alphaF()));
    return color;
}

bool showsFocusRing(const QWidget *widget)
{
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter &painter, const QPainterPath &shape, const QColor &accent)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Stroke twice as wide and keep only the inner half: the ring lies inside the edge.
    painter.setClipPath(shape, Qt::IntersectClip);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(accent, 4.0));
    painter.drawPath(shape);
    painter.restore();
}
