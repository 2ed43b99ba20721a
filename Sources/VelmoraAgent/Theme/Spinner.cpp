/*
 * Draws a spinning arc over a faint full circle. While the spinner is visible, a timer repaints it
 * about every 16 ms, and the arc's angle comes from the time on one process-wide clock.
 */
#include "Spinner.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

namespace {
qint64 steadyMs()
{
    // The clock is shared, so every spinner shows the same angle at the same moment.
    static QElapsedTimer clock = [] { QElapsedTimer t; t.start(); return t; }();
    return clock.elapsed();
}
constexpr int turnMs = 900;
} // namespace

Spinner::Spinner(QWidget *parent, int side) : QWidget(parent), m_side(side), m_timer(new QTimer(this))
{
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setObjectName(QStringLiteral("frameTimer"));
    m_timer->setInterval(16);
    // The repaints run only between showEvent and hideEvent, so a hidden spinner costs nothing.
    connect(m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void Spinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A side of 16 gives a 2 px pen and a circle inset 1.5 px, so the stroke stays inside the
    // widget.
    const qreal pen = qMax(1.5, m_side / 8.0);
    const QRectF box = QRectF(rect()).adjusted(pen / 2 + 0.5, pen / 2 + 0.5, -pen / 2 - 0.5, -pen / 2 - 0.5);
    QColor track = m_color;
    track.setAlphaF(m_color.alphaF() * 0.25f);
    p.setPen(QPen(track, pen));
    p.drawEllipse(box);
    p.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    const int angle = int((steadyMs() % turnMs) * 360 / turnMs);
    // Angles are in sixteenths of a degree. The arc starts at the top, moved back by the elapsed
    // angle, and spans 100° clockwise. For example, 450 ms into a 900 ms turn gives 180°.
    p.drawArc(box, (90 - angle) * 16, -100 * 16);
}
