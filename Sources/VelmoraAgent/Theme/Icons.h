// The program's own symbols, drawn as paths and tinted at paint time.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

enum class Symbol {
    checkmark,
    xmark,
    xmarkCircleFill,
    arrowClockwise,
    plus,
    gearshape,
    magnifyingglass,
    personCropCircleFill,
    bubbleLeftFill,
    micFill,
    arrowUp,
    globe,
    squareAndPencil,
    chevronLeft,
    chevronRight,
    chevronUp,
    chevronDown,
};

// Draws the symbol centred in box (its larger side fits the box's smaller side) in color.
// weight scales the stroke width of line symbols (1 = regular, 1.3 about semibold).
void drawSymbol(QPainter &painter, Symbol symbol, const QRectF &box, const QColor &color,
                qreal weight = 1.0);

// The symbol as an icon of the given side in logical pixels, for stock widgets and menus.
QIcon symbolIcon(Symbol symbol, const QColor &color, int side = 16);
