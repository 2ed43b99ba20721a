// Where the floating overlays go, as pure functions of rectangles in global coordinates (y down).
#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

// One screen: its whole geometry and the part not taken by panels.
struct ScreenArea {
    QRectF geometry;
    QRectF available;
};

// The screens now attached, in the order Qt lists them, and the primary one.
QList<ScreenArea> currentScreens();
std::optional<ScreenArea> primaryScreen();

// The available area of the first screen that meets r, else of the primary screen, else
// (0, 0, 1440, 900). `geometryTest` picks whether a screen's whole geometry (the word tooltip)
// or its available area (the globe and the panel) has to meet r.
QRectF screenAreaFor(const QRectF &r, const QList<ScreenArea> &screens,
                     const std::optional<ScreenArea> &primary, bool geometryTest);

namespace OverlayPlacement {

// The word tooltip of the given size: centred 6 px above the word, below it when it would come
// closer than 8 px to the top of the area; kept 8 px inside the left and right edges.
QRectF tooltip(const QSizeF &size, const QRectF &word, const QRectF &area);

// The globe button (36 px): 10 px right of and above the selection's top-right corner, kept
// 10 px inside the right and top edges.
QPointF globe(const QRectF &selection, const QRectF &area);

constexpr qreal globeSide = 36;
constexpr qreal panelWidth = 340;
constexpr qreal panelMinimumHeight = 180;
constexpr qreal panelMaximumHeight = 320;

// The translation panel of height h: 12 px right of the selection, or on its left when it would
// pass the right edge (kept 10 px inside the left edge); its bottom 20 px above the selection,
// never above the area's top plus 10.
QPointF panel(const QRectF &selection, qreal height, const QRectF &area);

} // namespace OverlayPlacement
