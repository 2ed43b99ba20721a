/*
 * Turns rectangles in global coordinates into positions for the floating overlays. currentScreens
 * and primaryScreen copy Qt's screens into plain ScreenArea values. screenAreaFor picks the area
 * that a rectangle belongs to. tooltip, globe and panel then work only on rectangles, so callers
 * choose the area first and pass it in.
 */
#include "OverlayPlacement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

QList<ScreenArea> currentScreens()
{
    QList<ScreenArea> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append(ScreenArea{QRectF(screen->geometry()), QRectF(screen->availableGeometry())});
    return screens;
}

std::optional<ScreenArea> primaryScreen()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return ScreenArea{QRectF(screen->geometry()), QRectF(screen->availableGeometry())};
    return std::nullopt;
}

QRectF screenAreaFor(const QRectF &r, const QList<ScreenArea> &screens,
                     const std::optional<ScreenArea> &primary, bool geometryTest)
{
    // A zero-sized rectangle still belongs to the screen it lies on.
    const QRectF probe = r.isEmpty() ? QRectF(r.topLeft(), QSizeF(1, 1)) : r;
    // The first listed screen that meets the probe wins, even if a later screen holds more of it.
    for (const ScreenArea &screen : screens) {
        if ((geometryTest ? screen.geometry : screen.available).intersects(probe))
            return screen.available;
    }
    // The primary screen is used when the rectangle is off every screen, and a fixed area when
    // there is no screen at all.
    if (primary)
        return primary->available;
    return QRectF(0, 0, 1440, 900);
}

namespace OverlayPlacement {

QRectF tooltip(const QSizeF &size, const QRectF &word, const QRectF &area)
{
    const qreal w = size.width();
    const qreal h = size.height();
    // For example, a 120×30 tooltip over a word at (100, 200, 40×20) gets y = 200 − 6 − 30 = 164,
    // which stays above.
    qreal y = word.top() - 6 - h;
    if (y < area.top() + 8)
        y = word.bottom() + 6;
    // The max is applied before the min, so in an area narrower than w + 16 the right margin wins.
    // In the example above, x = 120 − 60 = 60.
    const qreal x = std::min(std::max(word.center().x() - w / 2, area.left() + 8), area.right() - w - 8);
    return QRectF(x, y, w, h);
}

QPointF globe(const QRectF &selection, const QRectF &area)
{
    // For example, a selection right edge of 500 and top of 300 on a 1440-wide area gives x = 510
    // and y = 254.
    const qreal x = std::min(selection.right() + 10, area.right() - globeSide - 10);
    const qreal y = std::max(selection.top() - 10 - globeSide, area.top() + 10);
    return {x, y};
}

QPointF panel(const QRectF &selection, qreal height, const QRectF &area)
{
    qreal x = selection.right() + 12;
    // For example, with a selection from 1200 to 1300, x = 1312 passes 1430, so the panel moves to
    // 1200 − 340 − 12 = 848.
    if (x + panelWidth > area.right() - 10)
        x = std::max(area.left() + 10, selection.left() - panelWidth - 12);
    const qreal y = std::max(selection.top() - 20 - height, area.top() + 10);
    return {x, y};
}

} // namespace OverlayPlacement
