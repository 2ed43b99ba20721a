// The palette in effect for the whole program. Widgets read palette() when they paint and
// repaint on paletteChanged(). The "system" choice follows the desktop's colour-scheme setting
// (the desktop portal's org.freedesktop.appearance color-scheme, 1 = dark); without a portal
// it is light. The application's style (Fusion) and QPalette follow the palette, so stock
// widgets (line edits, combo boxes, scroll bars, tool tips) match the custom controls.
#pragma once

#include "AppColors.h"
#include "Models.h"

#include <QObject>
#include <QPalette>

class QDBusPendingCallWatcher;
class QDBusVariant;

class Theme : public QObject {
    Q_OBJECT
public:
    // The one instance, created on first use and owned by the application object. It sets
    // the application's style and palette.
    static Theme *instance();

    // A theme of its own that leaves the application alone (tests, previews).
    explicit Theme(QObject *parent, bool drivesApplication);

    const AppColors &palette() const;
    ThemeChoice choice() const { return m_choice; }
    void setChoice(ThemeChoice choice);
    // The desktop's last known colour scheme (false until the portal has answered "dark").
    bool systemDark() const { return m_systemDark; }

signals:
    void paletteChanged();

private slots:
    void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void askPortal();
    void onPortalReply(QDBusPendingCallWatcher *call);
    void setSystemDark(bool dark);
    void update();
    void applyToApplication();

    ThemeChoice m_choice = ThemeChoice::system;
    bool m_drivesApplication = false;
    bool m_systemDark = false;
    bool m_dark = false;
    quint64 m_changesSeen = 0;
};

// The QPalette of stock widgets for one of the program's palettes, disabled and placeholder
// roles included.
QPalette applicationPalette(const AppColors &colors);

// Repaints widget whenever the program's palette changes.
class QWidget;
void repaintOnThemeChange(QWidget *widget);
