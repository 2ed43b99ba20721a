/*
 * Builds a section caption as a themed label whose text is always shown upper-cased and which is
 * marked as a heading for assistive technology.
 */
#include "SectionLabel.h"

#include "AccessibleWidget.h"
#include "Fonts.h"

SectionLabel::SectionLabel(const QString &text, QWidget *parent)
    : ThemedLabel(text.toUpper(), uiFont(11, FontWeight::semibold, 0.7), [](const AppColors &c) { return c.secondary; },
                  parent)
{
    setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // What follows it comes under it.
    Accessibility::setTextRole(this, QAccessible::Heading);
}

void SectionLabel::setCaption(const QString &text)
{
    // Upper-cased here too, so a later caption matches the constructor's.
    setText(text.toUpper());
}
