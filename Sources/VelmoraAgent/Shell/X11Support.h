// The few X11 requests the shell makes itself: bringing a window forward with the time of the
// user's action, so that a window manager that prevents focus stealing still gives it focus, and
// asking the window manager how wide its frame around a window will be.
// Every function does nothing (or answers none) on another platform.
#pragma once

#include <QMargins>
#include <QtGlobal>

#include <optional>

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

// The frame the window manager puts around the window (left, top, right, bottom), asked for
// before the window is first shown (_NET_REQUEST_FRAME_EXTENTS) and waited for at most
// timeoutMs; none without X, when the window manager does not offer it or does not answer.
std::optional<QMargins> frameExtents(QWidget *window, int timeoutMs = 200);

} // namespace X11Support
