/*
 * Draws a level as a fixed-size badge whose text and width follow the level and whose colour
 * follows the palette's dark flag, and makes screen readers take it as static text named by the
 * level.
 */
#include "LevelTag.h"

#include "AccessibleWidget.h"

#include "Fonts.h"
#include "Shapes.h"
#include "Theme.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

namespace {
QFont tagFont()
{
    return uiFont(10.5, FontWeight::bold);
}

// Screen readers read the tag as static text: the level's name.
QAccessibleInterface *levelTagFactory(const QString &className, QObject *object)
{
    // Other classes get nullptr, which leaves them to the other factories.
    if (className == QLatin1String("LevelTag") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::StaticText);
    return nullptr;
}
} // namespace

LevelTag::LevelTag(CefrLevel level, QWidget *parent) : QWidget(parent), m_level(level)
{
    // The static initializer runs once per process, so the factory is installed before the first
    // tag is built and never twice.
    static const bool accessible = [] {
        QAccessible::installFactory(levelTagFactory);
        return true;
    }();
    Q_UNUSED(accessible);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(rawValue(level));
    repaintOnThemeChange(this);
}

void LevelTag::setLevel(CefrLevel level)
{
    m_level = level;
    Accessibility::setName(this, rawValue(level));
    // The width depends on the level's name, so the layout is asked for a new size.
    updateGeometry();
    update();
}

QColor LevelTag::color() const
{
    return levelColor(m_level, Theme::instance()->palette().dark);
}

QSize LevelTag::sizeHint() const
{
    const QFontMetricsF metrics(tagFont());
    // 6 px beside the text on each side and 2 px above and below, rounded up to whole pixels.
    return {qCeil(metrics.horizontalAdvance(rawValue(m_level)) + 12), qCeil(metrics.height() + 4)};
}

void LevelTag::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = color();
    p.fillPath(continuousRoundedRect(QRectF(rect()), 6), withAlpha(c, 0.16));
    p.setFont(tagFont());
    p.setPen(c);
    p.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextSingleLine, rawValue(m_level));
}
