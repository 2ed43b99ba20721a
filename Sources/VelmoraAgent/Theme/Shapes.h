// Shapes and small painting helpers shared by the self-painting controls.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;
class QWidget;

// A rounded rectangle with continuous corners: each corner's curve starts further along the
// edge than a circular arc of the same radius and bends more gently into it.
QPainterPath continuousRoundedRect(const QRectF &rect, qreal radius);

// A rectangle with fully rounded ends (a pill).
QPainterPath capsulePath(const QRectF &rect);

QColor withAlpha(QColor color, qreal alpha);

// True while widget has the focus that the keyboard gave it (Tab, Backtab, a shortcut).
bool showsFocusRing(const QWidget *widget);

// The accent ring of a focused control: a 2 px line just inside the edge of shape.
void paintFocusRing(QPainter &painter, const QPainterPath &shape, const QColor &accent);
