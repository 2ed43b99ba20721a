#include "Theme.h"

#include <QCoreApplication>
#include <QPointer>

Theme *Theme::instance()
{
    static QPointer<Theme> theme;
    if (!theme)
        theme = new Theme(QCoreApplication::instance());
    return theme;
}

Theme::Theme(QObject *parent) : QObject(parent) {}

const AppColors &Theme::palette() const
{
    return m_dark ? AppColors::darkPalette() : AppColors::light();
}

void Theme::setChoice(ThemeChoice choice)
{
    m_choice = choice;
    update();
}

void Theme::update()
{
    const bool dark = m_choice == ThemeChoice::dark || (m_choice == ThemeChoice::system && m_systemDark);
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit paletteChanged();
}
