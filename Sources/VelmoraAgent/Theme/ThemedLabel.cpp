/*
 * Colours a plain-text label by a role function over the current theme palette. The constructor
 * subscribes to paletteChanged, and applyColor then writes the role's colour into the label's own
 * QPalette.
 */
#include "ThemedLabel.h"

#include "Theme.h"

ThemedLabel::ThemedLabel(const QString &text, const QFont &font, ColorRole color, QWidget *parent)
    : QLabel(parent), m_color(std::move(color))
{
    setTextFormat(Qt::PlainText);
    setFont(font);
    setText(text);
    connect(Theme::instance(), &Theme::paletteChanged, this, &ThemedLabel::applyColor);
    applyColor();
}

QColor ThemedLabel::textColor() const
{
    return m_color(Theme::instance()->palette());
}

void ThemedLabel::applyColor()
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, textColor());
    // The disabled group gets the same colour, so a disabled label keeps its theme colour instead
    // of the style's greyed text.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, textColor());
    setPalette(palette);
}
