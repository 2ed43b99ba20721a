// The program's permanent presence: a tray icon (a speech bubble with the unread count painted
// in) whose menu opens the window, opens the settings or quits. A left click opens the menu too.
#pragma once

#include "Timings.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

class StatusItemController : public QObject {
    Q_OBJECT
public:
    StatusItemController(std::function<void()> onOpen, std::function<void()> onOpenSettings,
                         std::function<void()> onQuit, Timings timings = {}, QObject *parent = nullptr);
    ~StatusItemController() override;

    // The count painted into the icon: none below 1, "99+" above 99.
    void setUnread(int count);
    [[nodiscard]] int unread() const { return m_unread; }

    // The text of the badge for a count; empty when no badge shows.
    static QString badgeText(int count);
    // The icon for a count, at the given side in pixels.
    static QPixmap iconPixmap(int count, int side = 64);

    [[nodiscard]] QSystemTrayIcon *trayIcon() const { return m_tray.get(); }
    [[nodiscard]] QMenu *menu() const { return m_menu.get(); }
    // True when a tray host shows the icon.
    [[nodiscard]] static bool isTrayAvailable();

signals:
    // Emitted for every setUnread() call.
    void unreadSet(int count);

private:
    void openMenu();

    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::function<void()> m_onOpen;
    std::function<void()> m_onOpenSettings;
    std::function<void()> m_onQuit;
    int m_unread = 0;
    // Elsewhere than on X11, a tray host that starts later gets the icon: the icon looks for one
    // until it has found one.
    QTimer m_hostWatch;
};
