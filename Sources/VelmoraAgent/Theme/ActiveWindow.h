// What the window manager says about its active window (X11 only), for a view that hands the
// keyboard back to its window once a sheet of its own has gone.
#pragma once

// Whether no window has the keyboard as the window manager sees it: its active window
// (_NET_ACTIVE_WINDOW) is none, or a window that no longer exists. A window that exists but is
// not shown (on another desktop, unmapped) still belongs to someone and is not lost. False
// without X11, or when the window manager does not say.
bool activeWindowLost();
