#pragma once

// Ends the process once everything of ours has been torn down, without running the static
// destructors of the libraries we link.
//
// Qt Multimedia keeps its PulseAudio engine in a global static. Its destructor stops the sound
// server's event thread while that thread may still be mid-iteration, and libpulse then aborts on
// an assertion. That happens after main() has returned, when the state has long been written, but
// it turns a clean quit into a crash report. So main() ends here instead: standard streams are
// flushed, a sanitizer build still checks for leaks, and the process exits with `status`.
[[noreturn]] void leaveProcess(int status);
