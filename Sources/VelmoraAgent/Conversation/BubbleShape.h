// The outline of a message bubble: round corners with a small one at the bottom on the sender's
// side (bottom right for the user's own messages, bottom left for the contact's).
#pragma once

#include <QPainterPath>
#include <QRectF>

struct BubbleShape {
    bool mine = false;

    static constexpr qreal radius = 18;
    static constexpr qreal smallRadius = 6;

    [[nodiscard]] QPainterPath path(const QRectF &rect) const;
};
