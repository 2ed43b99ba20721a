// The few X11 requests the shell makes itself: bringing a window forward with the time of the
// user's action, so that a window manager that prevents focus stealing still gives it focus,
// and hearing of a tray host that starts after the program. Every function does nothing (or
// answers none) on another platform.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QtGlobal>

class QWidget;
struct xcb_connection_t;

namespace X11Support {

// Qt's own connection to the X server; null on any other platform (also on "offscreen", whose
// native interface exists without a connection).
xcb_connection_t *connection();

// The X server's current time, by one round trip on a connection of our own; 0 without X.
quint32 serverTime();

// Asks the window manager to activate the window (de-iconifying it) as an application's request
// made at userTime (an X timestamp; 0 asks the server for the current time).
void requestActivation(QWidget *window, quint32 userTime);

// Hears a tray host take the system tray selection of the default screen: the host announces it
// with a MANAGER message to the root window, which the program receives anyway, so nothing is
// asked of the server until then. Without X it never hears anything.
class TrayHostWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayHostWatch(QObject *parent = nullptr);
    ~TrayHostWatch() override;

    // False without an X connection.
    [[nodiscard]] bool isWatching() const { return m_selection != 0; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

signals:
    // A tray host has just taken the selection (emitted on the next turn of the event loop).
    void hostAppeared();

private:
    quint32 m_manager = 0;
    quint32 m_selection = 0;
};

} // namespace X11Support
