/*
 * Draws and sizes a capsule button whose look follows three pieces of state (selection, tint and
 * hover) and reports its kind to a screen reader. Each setter returns early when nothing changes.
 * Otherwise it asks for a new layout and a repaint, because selection and tint change the font
 * weight and whether the check mark takes room. The colour getters combine this state with the
 * theme palette, and paintEvent draws in order: background, border, focus ring, check mark, title.
 */
#include "Chip.h"

#include "Fonts.h"
#include "Icons.h"
#include "Shapes.h"
#include "Theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

Chip::Chip(const QString &title, QWidget *parent) : QAbstractButton(parent)
{
    // Tab focus only, so a mouse click does not take the keyboard focus; a ChoiceGroup holding the
    // chip replaces this policy with its own.
    setFocusPolicy(Qt::TabFocus);
    // Fixed both ways: the chip is always exactly its sizeHint, which changes with title,
    // selection and tint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
    setTitle(title);
}

void Chip::setTitle(const QString &title)
{
    // An empty title is applied even when it equals the stored one, so the constructor's default
    // empty title still sets the accessible name and geometry.
    if (title == m_title && !title.isEmpty())
        return;
    m_title = title;
    setAccessibleName(title);
    updateGeometry();
    update();
}

void Chip::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    updateGeometry();
    update();
    // Action chips report no checked state (accessibleChecked gives nullopt), so only oneOf and
    // onOff chips announce the change.
    if (m_kind != Kind::action)
        Accessibility::checkedChanged(this);
}

QAccessible::Role Chip::accessibleRole() const
{
    switch (m_kind) {
    case Kind::oneOf:
        return QAccessible::RadioButton;
    case Kind::onOff:
        return QAccessible::CheckBox;
    case Kind::action:
        break;
    }
    return QAccessible::Button;
}

std::optional<bool> Chip::accessibleChecked() const
{
    if (m_kind == Kind::action)
        return std::nullopt;
    return m_selected;
}

void Chip::setTint(std::optional<QColor> tint)
{
    if (tint == m_tint)
        return;
    m_tint = tint;
    // A tint switches the title to semibold and hides the check mark, so the width can change.
    updateGeometry();
    update();
}

QFont Chip::titleFont() const
{
    return uiFont(13, m_selected || m_tint ? FontWeight::semibold : FontWeight::medium);
}

QSize Chip::sizeHint() const
{
    // Width from padding, text advance and check mark: a title 40 px wide gives 2*12+40 = 64
    // unselected; selected and untinted, it gives 64+10+5 = 79 plus the wider semibold advance.
    qreal width = 2 * padding + QFontMetricsF(titleFont()).horizontalAdvance(m_title);
    if (showsCheckMark())
        width += checkMarkSide + gap;
    // qCeil rounds the fractional advance up so the last glyph is not clipped; the height is
    // always 30.
    return {qCeil(width), int(height)};
}

QColor Chip::labelColor() const
{
    const AppColors &palette = Theme::instance()->palette();
    if (m_tint)
        return *m_tint;
    return m_selected ? palette.accent : palette.text;
}

QColor Chip::backgroundColor() const
{
    const AppColors &palette = Theme::instance()->palette();
    // Selected chips fill with the tint, or the accent, at 18% alpha. The hover fill shows only
    // while enabled; otherwise the background is transparent and paintEvent skips the fill.
    if (m_selected)
        return withAlpha(m_tint.value_or(palette.accent), 0.18);
    return m_hovering && isEnabled() ? palette.fill : QColor(Qt::transparent);
}

QColor Chip::borderColor() const
{
    const AppColors &palette = Theme::instance()->palette();
    if (m_selected)
        return m_tint.value_or(palette.accent);
    // Unselected: the tint at 45% alpha, else the palette's stroke.
    return m_tint ? withAlpha(*m_tint, 0.45) : palette.stroke;
}

bool Chip::hitButton(const QPoint &pos) const
{
    // Only points inside the capsule press the chip, not its cut-away corners; the half-pixel
    // shift tests the centre of the pixel at pos.
    return capsulePath(QRectF(rect())).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

bool Chip::event(QEvent *event)
{
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        m_hovering = event->type() == QEvent::Enter;
        update();
    }
    return QAbstractButton::event(event);
}

void Chip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A disabled chip is drawn whole at 45% opacity rather than in other colours.
    if (!isEnabled())
        p.setOpacity(0.45);
    const QRectF bounds(rect());
    const QPainterPath capsule = capsulePath(bounds);
    const QColor background = backgroundColor();
    if (background.alpha() > 0)
        p.fillPath(capsule, background);
    const qreal border = borderWidth();
    // A stroke is centred on its path; insetting by half the width keeps the whole border inside
    // the widget (0.75 on each side for the selected 1.5 border).
    const qreal inset = border / 2;
    p.setPen(QPen(borderColor(), border));
    p.setBrush(Qt::NoBrush);
    p.drawPath(capsulePath(bounds.adjusted(inset, inset, -inset, -inset)));
    // The ring follows the outer capsule, not the inset border.
    if (showsFocusRing(this))
        paintFocusRing(p, capsule, Theme::instance()->palette().accent);

    const QColor label = labelColor();
    qreal x = padding;
    if (showsCheckMark()) {
        // Centred vertically: (30-10)/2 = 10 from the top, starting at x = 12.
        drawSymbol(p, Symbol::checkmark, QRectF(x, (bounds.height() - checkMarkSide) / 2, checkMarkSide, checkMarkSide),
                   label, 1.6);
        x += checkMarkSide + gap;
    }
    p.setFont(titleFont());
    p.setPen(label);
    // The text box runs from after the check mark to the right edge; sizeHint already reserved the
    // right padding.
    p.drawText(QRectF(x, 0, bounds.width() - x, bounds.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               m_title);
}
