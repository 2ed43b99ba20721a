// Start-up timestamps for the start-up benchmark. Built with -DVERBLY_STARTUP_TIMESTAMPS=ON, the
// program prints "verbly-startup <mark> <nanoseconds> <processor nanoseconds>" lines on stderr:
// the system's monotonic clock, which the launching process sets against its own launch time,
// and the processor time the process has used so far (which a busy machine does not inflate).
// In a normal build every call returns at once. (Only StartupTrace.cpp sees the option, so
// switching it rebuilds one file.)
#pragma once

class QWidget;

namespace StartupTrace {

// Prints one mark now.
void mark(const char *name);
// Prints the mark "first-paint" once the window's first frame has been drawn and handed to
// the display server.
void markFirstPaint(QWidget *window);

} // namespace StartupTrace
