#include "Shell/ProcessExit.h"

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

void leaveProcess(int status)
{
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check normally runs from an exit handler, which _exit() skips.
    __lsan_do_leak_check();
#endif
    _exit(status);
}
