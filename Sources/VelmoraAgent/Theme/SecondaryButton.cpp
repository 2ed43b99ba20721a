/*
 * Draws a bordered button entirely by hand: the size hint comes from the label's font metrics plus
 * padding, and the same continuous rounded outline is used both for painting and for deciding
 * whether a click hits. The fill opacity follows the pressed state, a focus ring appears only for
 * keyboard focus, and unless the button is destructive, Return is passed through ButtonKeys before
 * normal button handling.
 */
#include "SecondaryButton.h"

#include "AccessibleWidget.h"

#include "ButtonKeys.h"

#include "Fonts.h"
#include "Shapes.h"
#include "Theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

namespace {
constexpr qreal fontPx = 13.5;
constexpr qreal padding = 16;
constexpr int minHeight = 36;
constexpr qreal radius = 10;

QFont labelFont()
{
    return uiFont(fontPx, FontWeight::semibold);
}
} // namespace

SecondaryButton::SecondaryButton(const QString &title, QWidget *parent) : QAbstractButton(parent)
{
    // Tab focus only: clicking does not move focus here.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    repaintOnThemeChange(this);
    setTitle(title);
    // Called so the constructor applies the Fixed horizontal size policy.
    setFullWidth(false);
}

void SecondaryButton::setTitle(const QString &title)
{
    m_title = title;
    // Set again on every refresh: only a real change is told (a focused button renamed to the
    // same text would be a change a screen reader cannot speak).
    Accessibility::setName(this, title);
    updateGeometry();
    update();
}

void SecondaryButton::setFullWidth(bool fullWidth)
{
    m_fullWidth = fullWidth;
    // Only the horizontal policy changes; the height stays fixed at the hint.
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

void SecondaryButton::setDestructive(bool destructive)
{
    m_destructive = destructive;
    update();
}

QSize SecondaryButton::sizeHint() const
{
    const QFontMetricsF metrics(labelFont());
    // For example, a 45 px wide label gives 45 + 32 = 77 px wide and at least 36 px high.
    return {qCeil(metrics.horizontalAdvance(m_title) + 2 * padding), qMax(minHeight, qCeil(metrics.height()))};
}

QSize SecondaryButton::minimumSizeHint() const
{
    // When full width, the button can shrink to its padding alone, 32 px, and the label is
    // clipped.
    return m_fullWidth ? QSize(qCeil(2 * padding), sizeHint().height()) : sizeHint();
}

QPainterPath SecondaryButton::shapePath() const
{
    return continuousRoundedRect(QRectF(rect()), radius);
}

bool SecondaryButton::hitButton(const QPoint &pos) const
{
    // Tests the pixel's centre, so the edge pixels of the rounded corners are judged the same way
    // they are painted.
    return shapePath().contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void SecondaryButton::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = shapePath();
    p.fillPath(shape, withAlpha(palette.fill, currentFillOpacity()));
    // A 1 px border inside the edge.
    p.setPen(QPen(palette.stroke, 1));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen width so the 1 px stroke falls entirely on whole pixels inside the
    // fill; the radius shrinks by the same amount to keep the corners concentric.
    p.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    if (showsFocusRing(this))
        paintFocusRing(p, shape, palette.accent);
    p.setFont(labelFont());
    p.setPen(m_destructive ? palette.danger : palette.text);
    p.drawText(QRectF(rect()).adjusted(padding, 0, -padding, 0), Qt::AlignCenter | Qt::TextSingleLine, m_title);
}

bool SecondaryButton::event(QEvent *event)
{
    // A destructive choice is never made with Return: the key goes to the dialog's default.
    if (!m_destructive && ButtonKeys::handleReturn(this, event))
        return true;
    return QAbstractButton::event(event);
}
