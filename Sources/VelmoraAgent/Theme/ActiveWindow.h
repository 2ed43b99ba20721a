// What the window manager says about its active window (X11 only), for a view that hands the
// keyboard back to its window once a sheet of its own has gone.
#pragma once

// Whether the window manager's active window (_NET_ACTIVE_WINDOW) is none, or a window that no
// longer exists: then no window has the keyboard. False without X11 or when it cannot tell.
bool activeWindowLost();
