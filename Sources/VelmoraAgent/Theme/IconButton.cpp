/*
 * Draws and drives the round button. Its colours follow from its filled, hovered, pressed and
 * enabled states. It scales about its centre while pressed, and it takes clicks only inside its
 * circle. A symbol and a text label exclude each other: setting one clears the other.
 */
#include "IconButton.h"

#include "ButtonKeys.h"

#include "Fonts.h"
#include "Shapes.h"
#include "Theme.h"

#include <QEvent>
#include <QPainter>
#include <QtMath>

IconButton::IconButton(qreal size, bool filled, QWidget *parent)
    : QAbstractButton(parent), m_size(size), m_filled(filled)
{
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The fixed size comes from m_size, so setDiameter() must set it again.
    setFixedSize(sizeHint());
    repaintOnThemeChange(this);
}

void IconButton::setSymbol(Symbol symbol)
{
    m_symbol = symbol;
    m_labelText.clear();
    update();
}

void IconButton::setLabelText(const QString &text)
{
    m_labelText = text;
    m_symbol.reset();
    update();
}

void IconButton::setLabelFont(const QFont &font)
{
    m_labelFont = font;
    update();
}

void IconButton::setLabelColor(const QColor &color)
{
    m_labelColor = color;
    update();
}

void IconButton::setFilled(bool filled)
{
    m_filled = filled;
    update();
}

void IconButton::setDiameter(qreal size)
{
    m_size = size;
    setFixedSize(sizeHint());
    update();
}

QFont IconButton::labelFont() const
{
    // By default the label's pixel size equals the symbol side: a 30 button gets 12.6 px semibold.
    return m_labelFont.value_or(uiFont(symbolSide(), FontWeight::semibold));
}

QSize IconButton::sizeHint() const
{
    // Rounded up so the circle fits: a diameter of 30.5 gives 31 × 31.
    const int side = qCeil(m_size);
    return {side, side};
}

QColor IconButton::foregroundColor() const
{
    const AppColors &palette = Theme::instance()->palette();
    if (m_filled)
        return Qt::white;
    return isEnabled() ? palette.text : withAlpha(palette.secondary, 0.5);
}

QColor IconButton::backgroundColor() const
{
    const AppColors &palette = Theme::instance()->palette();
    if (m_filled)
        return withAlpha(palette.accent, isEnabled() ? 1.0 : 0.35);
    // Transparent makes paintEvent() skip the circle. The fill shows while the button is pressed,
    // or hovered while enabled.
    return (m_hovering && isEnabled()) || isDown() ? palette.fill : QColor(Qt::transparent);
}

bool IconButton::hitButton(const QPoint &pos) const
{
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, m_size, m_size));
    // Tested at the pixel's centre, so the square's corners outside the circle do not press: with
    // side 30, (0, 0) becomes (0.5, 0.5), which is outside.
    return circle.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void IconButton::setFixedAccessibleName(const QString &name)
{
    m_fixedName = true;
    Accessibility::setName(this, name);
}

bool IconButton::event(QEvent *event)
{
    // An event that ButtonKeys::handleReturn() takes goes no further, not even to QAbstractButton.
    if (ButtonKeys::handleReturn(this, event))
        return true;
    switch (event->type()) {
    case QEvent::Enter:
        m_hovering = true;
        update();
        break;
    case QEvent::Leave:
        m_hovering = false;
        update();
        break;
    case QEvent::ToolTipChange:
        if (!m_fixedName)
            Accessibility::setName(this, toolTip());
        break;
    default:
        break;
    }
    return QAbstractButton::event(event);
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = currentScale();
    // Scaling about the centre keeps a pressed button centred: side 30 at 0.94 covers 0.9 to 29.1.
    p.translate(m_size / 2, m_size / 2);
    p.scale(s, s);
    p.translate(-m_size / 2, -m_size / 2);
    const QRectF circle(0, 0, m_size, m_size);
    const QColor background = backgroundColor();
    if (background.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(background);
        p.drawEllipse(circle);
    }
    if (showsFocusRing(this)) {
        QPainterPath ring;
        ring.addEllipse(circle);
        // A filled button gets a white ring, which stands out on the accent circle where an accent
        // ring would not.
        paintFocusRing(p, ring, m_filled ? QColor(Qt::white) : Theme::instance()->palette().accent);
    }
    const QColor foreground = m_labelColor.value_or(foregroundColor());
    if (m_symbol) {
        const qreal side = symbolSide();
        // The symbol's box is centred: side 12.6 at (8.7, 8.7) on a 30 button.
        drawSymbol(p, *m_symbol, QRectF((m_size - side) / 2, (m_size - side) / 2, side, side), foreground, 1.3);
    } else if (!m_labelText.isEmpty()) {
        p.setFont(labelFont());
        p.setPen(foreground);
        p.drawText(circle, Qt::AlignCenter | Qt::TextSingleLine, m_labelText);
    }
}
