/*
 * Puts the program's icon and menu in the system tray. The menu's three actions forward to the
 * callbacks given at construction, a plain click opens the same menu at the cursor, and setUnread
 * repaints the icon with a red count badge. When there is no X connection and no tray host is
 * present yet, a timer polls until a host appears and then shows the icon again.
 */
#include "StatusItemController.h"

#include "AppIdentity.h"
#include "Shell/X11Support.h"
#include "Theme/Fonts.h"
#include "Theme/Icons.h"

#include <QAction>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

StatusItemController::StatusItemController(std::function<void()> onOpen, std::function<void()> onOpenSettings,
                                           std::function<void()> onQuit, Timings timings, QObject *parent)
    : QObject(parent), m_onOpen(std::move(onOpen)), m_onOpenSettings(std::move(onOpenSettings)),
      m_onQuit(std::move(onQuit))
{
    // The menu has no parent widget, so this unique_ptr is what deletes it.
    m_menu = std::make_unique<QMenu>();
    m_menu->addAction(QStringLiteral("Open ") + AppIdentity::displayName, this, [this] {
        if (m_onOpen)
            m_onOpen();
    });
    m_menu->addAction(QStringLiteral("Settings\u2026"), this, [this] {
        if (m_onOpenSettings)
            m_onOpenSettings();
    });
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(QStringLiteral("Quit ") + AppIdentity::displayName, this, [this] {
        if (m_onQuit)
            m_onQuit();
    });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutVisibleInContextMenu(true);

    m_tray = std::make_unique<QSystemTrayIcon>();
    // A count of 0 draws the symbol without a badge.
    m_tray->setIcon(QIcon(iconPixmap(0)));
    m_tray->setToolTip(AppIdentity::displayName);
    m_tray->setContextMenu(m_menu.get());
    // A plain click gets the same menu that a context click shows through setContextMenu.
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            openMenu();
    });
    m_tray->show();

    // A tray host that starts after the program still gets the icon. On X11 the host announces
    // itself on the root window and Qt's own tray code, which listens from the icon's first
    // show(), makes the icon again; nothing of ours needs to wake up for it. Elsewhere the icon
    // looks for a host until it has found one.
    if (!X11Support::connection() && !isTrayAvailable()) {
        // Never polls more often than every 50 ms, whatever the timings ask for.
        m_hostWatch.setInterval(std::max(timings.trayPoll, Timings::ms{50}));
        connect(&m_hostWatch, &QTimer::timeout, this, [this] {
            if (!isTrayAvailable())
                return;
            m_hostWatch.stop();
            // Hiding the icon and showing it again makes it register with the host that has just
            // appeared.
            m_tray->hide();
            m_tray->show();
        });
        m_hostWatch.start();
    }
}

StatusItemController::~StatusItemController()
{
    m_tray->hide();
}

bool StatusItemController::isTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItemController::openMenu()
{
    // A second click while the menu is open leaves it where it is instead of popping it up again.
    if (!m_menu->isVisible())
        m_menu->popup(QCursor::pos());
}

QString StatusItemController::badgeText(int count)
{
    // A count of 0 or less gives an empty text and so no badge; 7 gives "7" and 150 gives "99+".
    if (count < 1)
        return {};
    if (count > 99)
        return QStringLiteral("99+");
    return QString::number(count);
}

QPixmap StatusItemController::iconPixmap(int count, int side)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    drawSymbol(painter, Symbol::bubbleLeftFill, QRectF(s * 0.04, s * 0.08, s * 0.84, s * 0.84),
               QColor(0x5B, 0xB6, 0xFF));
    const QString text = badgeText(count);
    if (!text.isEmpty()) {
        // A red capsule in the top-right corner, wide enough for "99+".
        const qreal height = s * 0.52;
        // With a badge height h, one digit makes a circle h wide, "42" makes a capsule 1.14h wide
        // and "99+" makes one 1.46h wide, each anchored to the right edge.
        const qreal width = text.size() == 1 ? height : height * (0.5 + 0.32 * text.size());
        const QRectF badge(s - width, 0, width, height);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xE5, 0x39, 0x35));
        painter.drawRoundedRect(badge, height / 2, height / 2);
        painter.setFont(uiFont(height * 0.72, FontWeight::bold));
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, text);
    }
    return pixmap;
}

void StatusItemController::setUnread(int count)
{
    // The count is stored as given, and the signal carries it unchanged even when the badge caps
    // it at "99+".
    m_unread = count;
    m_tray->setIcon(QIcon(iconPixmap(count)));
    emit unreadSet(count);
}
