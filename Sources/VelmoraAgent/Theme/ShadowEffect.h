// A soft shadow painted outside a widget's bounds, in the shape the widget gives: the shadow of
// the primary button and the notice capsule. The widget itself is drawn unchanged on top.
#pragma once

#include <QGraphicsEffect>
#include <QImage>
#include <QPainterPath>
#include <functional>

class ShapeShadowEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    // shape: the widget's outline in its own coordinates, asked at every paint.
    explicit ShapeShadowEffect(std::function<QPainterPath()> shape, QObject *parent = nullptr);

    // color (with its opacity), blur radius and offset in logical pixels. An invisible color
    // draws no shadow.
    void setShadow(const QColor &color, qreal blurRadius, QPointF offset);
    // An extra factor on the shadow's opacity (the notice's fade).
    void setOpacity(qreal opacity);
    // A ring of this colour just outside the shape (keyboard focus); invalid for none.
    void setOuterRing(const QColor &color);

    QColor shadowColor() const { return m_color; }
    bool paintsShadow() const { return m_color.alpha() > 0 && m_opacity > 0; }

    QRectF boundingRectFor(const QRectF &rect) const override;

protected:
    void draw(QPainter *painter) override;

private:
    const QImage &shadowImage(const QPainterPath &shape, qreal dpr);

    std::function<QPainterPath()> m_shape;
    QColor m_color = Qt::transparent;
    qreal m_blur = 0;
    QPointF m_offset;
    qreal m_opacity = 1;
    QColor m_ring;
    QImage m_cache;
    QString m_cacheKey;
};
