// The product's mark drawn from geometry: a white speech bubble with three coloured dots on a
// black rounded square; the pulsing mark with two rings expanding out of it; the motto in a
// slowly moving gradient. The animated ones take their phase from one clock shared by every
// instance, so all of them move in step and resume at the same phase when shown again.
#pragma once

#include "AccessibleWidget.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QWidget>
#include <functional>

class QTimer;

namespace BrandClock {
// Milliseconds of the shared clock (by default the wall clock since 1 January 2001 UTC).
qint64 nowMs();
// Replaces the clock (tests); an empty function restores the default.
void setClock(std::function<qint64()> clock);
// The shortest time between two frames of an animated mark (at most 30 frames a second).
constexpr int frameIntervalMs = 34;
} // namespace BrandClock

// One ring of the pulsing mark at a clock value.
struct PulseRing {
    qreal diameter = 0;
    qreal opacity = 0;
};
PulseRing pulseRing(qint64 ms, int index);
// The motto's phase p in [0, 1) at a clock value.
qreal mottoPhase(qint64 ms);
// The motto's gradient for phase p over a text of the given bounds.
QLinearGradient mottoGradient(qreal phase, const QRectF &bounds);

// A picture named by the product's name to a screen reader.
class BrandMark : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit BrandMark(qreal size = 108, QWidget *parent = nullptr);
    QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }
    QString accessibleText() const override;

    qreal markSize() const { return m_size; }
    static qreal cornerRadius(qreal size) { return size * 0.28; }
    static qreal unit(qreal size) { return size * 1.3 / 108; }
    // Paints a mark of side rect.width() into rect.
    static void paint(QPainter &painter, const QRectF &rect);
    // The same, drawn from the shapes every time.
    static void paintShapes(QPainter &painter, const QRectF &rect);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
};

// An animated widget: a frame timer that runs only while it is visible.
class BrandAnimation : public QWidget {
    Q_OBJECT
public:
    explicit BrandAnimation(QWidget *parent = nullptr);
    bool isAnimating() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer *m_timer;
};

class PulsingMark : public BrandAnimation, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit PulsingMark(QWidget *parent = nullptr);
    QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }
    QString accessibleText() const override;
    static constexpr int side = 120;
    static constexpr qreal innerMarkSize = 68;
    // Paints one frame at the clock value ms.
    static void paintFrame(QPainter &painter, const QRectF &rect, qint64 ms, const QColor &accent);

    QSize sizeHint() const override { return {side, side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The motto, read as text by a screen reader.
class Motto : public BrandAnimation, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit Motto(qreal fontSize = 11, QWidget *parent = nullptr);

    static QString text();
    QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }
    QString accessibleText() const override { return text(); }
    QFont mottoFont() const { return m_font; }
    qreal fontSize() const { return m_fontSize; }
    void paintFrame(QPainter &painter, qint64 ms) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_fontSize;
    QFont m_font;
    mutable QImage m_mask;
    mutable QImage m_frame;
};
