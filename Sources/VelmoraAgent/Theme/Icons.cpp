/*
 * Draws a fixed set of symbols as vector paths. drawOnGrid() lays each one out on a 24 × 24 grid,
 * drawSymbol() fits that grid into the largest square centred in a box, and symbolIcon() renders
 * the same drawing into pixmaps for a QIcon. The stroke scales with the grid, so each symbol keeps
 * its proportions at any size.
 */
#include "Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace {

// Every symbol is laid out on a 24 x 24 grid and scaled into the box.
void drawOnGrid(QPainter &p, Symbol symbol, const QColor &color, qreal weight)
{
    // The stroke is two grid units times weight, scaled with the grid: weight 1.3 in a 12.6 px box
    // gives 2.6 × 12.6 / 24 ≈ 1.37 px.
    QPen pen(color, 2.0 * weight, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::checkmark:
        p.drawPolyline(QPolygonF{{5, 12.5}, {10, 17.5}, {19, 6.5}});
        break;
    case Symbol::xmark:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case Symbol::xmarkCircleFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath circle;
        circle.addEllipse(QPointF(12, 12), 10, 10);
        QPainterPath cross;
        QPainterPathStroker stroker;
        stroker.setWidth(2.0 * weight);
        stroker.setCapStyle(Qt::RoundCap);
        QPainterPath lines;
        lines.moveTo(8.5, 8.5);
        lines.lineTo(15.5, 15.5);
        lines.moveTo(15.5, 8.5);
        lines.lineTo(8.5, 15.5);
        // Subtracting the stroked cross leaves it transparent, so what lies beneath shows through.
        p.drawPath(circle.subtracted(stroker.createStroke(lines)));
        break;
    }
    case Symbol::arrowClockwise: {
        // An open circle running clockwise up to the top, where a filled head points on.
        const QPointF c(12, 12.8);
        const qreal r = 7.4;
        // Angles are in sixteenths of a degree. The arc starts at 35° and runs 305° clockwise to
        // end at 90°, the top, where the head sits.
        p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 35 * 16, -305 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const QPointF end(c.x(), c.y() - r);
        // The head points right, along the clockwise run at the top; its height grows with weight,
        // its length does not.
        p.drawPolygon(QPolygonF{end + QPointF(3.6, 0), end + QPointF(-1.4, -3.9 * weight), end + QPointF(-1.4, 3.9 * weight)});
        break;
    }
    case Symbol::plus:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case Symbol::gearshape: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath gear;
        for (int i = 0; i < 8; ++i) {
            QPainterPath tooth;
            tooth.addRoundedRect(QRectF(10.2, 1.6, 3.6, 5.2), 1.0, 1.0);
            QTransform t;
            t.translate(12, 12);
            t.rotate(45.0 * i);
            t.translate(-12, -12);
            // Eight teeth 45° apart, each turned about the centre. They reach from 5.2 to 10.4
            // units out, so they overlap the body of radius 7.6 and the union forms one outline.
            gear = gear.united(t.map(tooth));
        }
        QPainterPath body;
        body.addEllipse(QPointF(12, 12), 7.6, 7.6);
        gear = gear.united(body);
        // The hole as a second, even-odd ring keeps its curve exact.
        gear.addEllipse(QPointF(12, 12), 3.1, 3.1);
        gear.setFillRule(Qt::OddEvenFill);
        p.drawPath(gear);
        break;
    }
    case Symbol::magnifyingglass:
        p.drawEllipse(QPointF(10.5, 10.5), 6.0, 6.0);
        p.drawLine(QPointF(15, 15), QPointF(20, 20));
        break;
    case Symbol::personCropCircleFill: {
        // A filled circle with the person left open: head and shoulders cut out even-odd,
        // the shoulders clipped to the circle.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath circle;
        circle.addEllipse(QPointF(12, 12), 10, 10);
        // drawSymbol()'s restore() ends this clip. Without it, the shoulder ellipse, reaching y
        // 26.8, would stick out below the circle.
        p.setClipPath(circle, Qt::IntersectClip);
        QPainterPath shape = circle;
        shape.addEllipse(QPointF(12, 9.3), 3.7, 3.7);
        shape.addEllipse(QPointF(12, 21.2), 7.4, 5.6);
        shape.setFillRule(Qt::OddEvenFill);
        p.drawPath(shape);
        break;
    }
    case Symbol::bubbleLeftFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(3, 4, 18, 13), 5, 5);
        QPainterPath tail;
        tail.moveTo(5, 14);
        tail.lineTo(4, 21);
        tail.lineTo(11, 16.5);
        tail.closeSubpath();
        // United into one outline, the overlap of tail and bubble is filled once, so a translucent
        // colour does not darken there.
        p.drawPath(bubble.united(tail));
        break;
    }
    case Symbol::micFill: {
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(9, 2.5, 6, 11.5), 3, 3);
        // The stroking pen comes back for the cradle. The arc from 200° over 140° is the lower
        // part of a circle whose bottom, y 18, is where the stand starts.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(5.5, 5, 13, 13), 200 * 16, 140 * 16);
        p.drawLine(QPointF(12, 18), QPointF(12, 21.5));
        break;
    }
    case Symbol::arrowUp:
        p.drawLine(QPointF(12, 19.5), QPointF(12, 4.5));
        p.drawPolyline(QPolygonF{{6, 10.5}, {12, 4.5}, {18, 10.5}});
        break;
    case Symbol::globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 3.8, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case Symbol::squareAndPencil: {
        QPainterPath square;
        square.moveTo(12, 4.5);
        square.lineTo(7.5, 4.5);
        square.quadTo(4.5, 4.5, 4.5, 7.5);
        square.lineTo(4.5, 16.5);
        square.quadTo(4.5, 19.5, 7.5, 19.5);
        square.lineTo(16.5, 19.5);
        square.quadTo(19.5, 19.5, 19.5, 16.5);
        square.lineTo(19.5, 12);
        // The square is open from its top edge at x 12 round to its right edge at y 12; the pencil
        // line runs into that gap up to the missing corner.
        p.drawPath(square);
        p.drawLine(QPointF(10.5, 13.5), QPointF(19.5, 4.5));
        break;
    }
    case Symbol::chevronLeft:
        p.drawPolyline(QPolygonF{{15, 5}, {8, 12}, {15, 19}});
        break;
    case Symbol::chevronRight:
        p.drawPolyline(QPolygonF{{9, 5}, {16, 12}, {9, 19}});
        break;
    case Symbol::chevronUp:
        p.drawPolyline(QPolygonF{{5, 15}, {12, 8}, {19, 15}});
        break;
    case Symbol::chevronDown:
        p.drawPolyline(QPolygonF{{5, 9}, {12, 16}, {19, 9}});
        break;
    }
}

} // namespace

void drawSymbol(QPainter &painter, Symbol symbol, const QRectF &box, const QColor &color, qreal weight)
{
    // The symbol fits the shorter side: a 40 × 20 box draws a 20 × 20 symbol shifted 10 right. A
    // box with no area draws nothing.
    const qreal side = qMin(box.width(), box.height());
    if (side <= 0)
        return;
    // save() and restore() undo the pen, brush, clip and transform that drawOnGrid() leaves
    // behind.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    drawOnGrid(painter, symbol, color, weight);
    painter.restore();
}

QIcon symbolIcon(Symbol symbol, const QColor &color, int side)
{
    QIcon icon;
    // One pixmap per device pixel ratio: side 16 gives 16 and 32 pixels. The ratio is set before
    // painting, so both draw in the same 16-unit logical box.
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(side, side) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        drawSymbol(p, symbol, QRectF(0, 0, side, side), color);
        // The painter is ended before the pixmap goes into the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
