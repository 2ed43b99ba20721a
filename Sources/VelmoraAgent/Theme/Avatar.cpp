/*
 * Paints a contact's initials centred in white on a filled circle of the contact's colour. setBot
 * recomputes initials, colour and accessible name from a BotProfile and repaints only when the
 * drawn content changed. The diameter drives both the fixed widget size and the initials' font
 * size.
 */
#include "Avatar.h"

#include "AppColors.h"
#include "ColorHex.h"
#include "Fonts.h"

#include <QPainter>
#include <QtMath>

Avatar::Avatar(qreal size, QWidget *parent) : QWidget(parent), m_size(size), m_color(fallbackAccentColor())
{
    setFixedSize(sizeHint());
}

void Avatar::setBot(const BotProfile &bot)
{
    const QString initials = bot.initials();
    const QColor color = colorFromHex(bot.accent).value_or(fallbackAccentColor());
    // A renamed contact can keep its initials.
    const QString name = bot.displayName.trimmed().isEmpty() ? QStringLiteral("Unnamed") : bot.displayName;
    if (name != accessibleName())
        setAccessibleName(name);
    // The name is updated before this early return, because a rename can keep both initials and
    // colour.
    if (initials == m_initials && color == m_color)
        return;
    m_initials = initials;
    m_color = color;
    update();
}

void Avatar::setDiameter(qreal size)
{
    m_size = size;
    setFixedSize(sizeHint());
    update();
}

QFont Avatar::initialsFont() const
{
    // The initials take 36% of the diameter: a 44 diameter gives a 15.84 font.
    return uiFont(m_size * 0.36, FontWeight::semibold);
}

QSize Avatar::sizeHint() const
{
    // Rounded up so a fractional diameter fits: 44.5 gives a 45 × 45 widget.
    return {qCeil(m_size), qCeil(m_size)};
}

void Avatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The circle uses the exact diameter, not the rounded widget size.
    const QRectF circle(0, 0, m_size, m_size);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(circle);
    p.setFont(initialsFont());
    p.setPen(Qt::white);
    p.drawText(circle, Qt::AlignCenter | Qt::TextSingleLine, m_initials);
}
