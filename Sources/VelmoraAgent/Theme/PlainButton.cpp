/*
 * Paints a button as its title alone, in a colour the ColorRole picks from the current palette,
 * dimmed when disabled or pressed, with a rounded focus ring on keyboard focus. Its size is the
 * title's metrics plus 4 px each way, and Return goes to ButtonKeys before QAbstractButton.
 */
#include "PlainButton.h"

#include "AccessibleWidget.h"

#include "ButtonKeys.h"

#include "Shapes.h"
#include "Theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

PlainButton::PlainButton(const QString &title, qreal fontPx, FontWeight weight, ColorRole color, QWidget *parent)
    : QAbstractButton(parent), m_font(uiFont(fontPx, weight)), m_color(std::move(color))
{
    // Tab focus only, so a click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
    setTitle(title);
}

void PlainButton::setTitle(const QString &title)
{
    m_title = title;
    // Set again on every refresh: only a real change is told (a focused button renamed to the
    // same text would be a change a screen reader cannot speak).
    Accessibility::setName(this, title);
    updateGeometry();
    update();
}

QColor PlainButton::labelColor() const
{
    // The role is called on each paint, so a palette change reaches the label.
    return m_color(Theme::instance()->palette());
}

QSize PlainButton::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    return {qCeil(metrics.horizontalAdvance(m_title)) + 4, qCeil(metrics.height()) + 4};
}

void PlainButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor color = labelColor();
    // Disabled wins over pressed: a disabled button is drawn at 45 % whatever its down state.
    if (!isEnabled())
        color = withAlpha(color, 0.45);
    else if (isDown())
        color = withAlpha(color, 0.6);
    if (showsFocusRing(this)) {
        QPainterPath ring = continuousRoundedRect(QRectF(rect()), 4);
        paintFocusRing(p, ring, Theme::instance()->palette().accent);
    }
    p.setFont(m_font);
    p.setPen(color);
    p.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextSingleLine, m_title);
}

bool PlainButton::event(QEvent *event)
{
    // An event ButtonKeys::handleReturn reports as handled stops here.
    if (ButtonKeys::handleReturn(this, event))
        return true;
    return QAbstractButton::event(event);
}
