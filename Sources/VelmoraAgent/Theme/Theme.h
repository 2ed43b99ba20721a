// The palette in effect for the whole program. Widgets read palette() when they paint and
// repaint on paletteChanged().
#pragma once

#include "AppColors.h"
#include "Models.h"

#include <QObject>

class Theme : public QObject {
    Q_OBJECT
public:
    // The one instance, created on first use and owned by the application object.
    static Theme *instance();

    const AppColors &palette() const;
    ThemeChoice choice() const { return m_choice; }
    void setChoice(ThemeChoice choice);

signals:
    void paletteChanged();

private:
    explicit Theme(QObject *parent);
    void update();

    ThemeChoice m_choice = ThemeChoice::system;
    bool m_systemDark = false;
    bool m_dark = false;
};
