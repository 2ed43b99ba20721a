// Loaded into the built program (LD_PRELOAD) by tst_launchatlogin. It appends one line per
// change of the environment and one for the first thread started to the file named by
// VERBLY_TEST_ENVIRONMENT_LOG, in the order they happen:
//   setenv NAME / unsetenv NAME / putenv NAME / clearenv   a change
//   thread                                                  the first pthread_create()
// so that a test sees, from outside, whether the program settles its environment before its
// first thread and leaves it alone afterwards. Each call goes on to the next definition (the C
// library's, or the sanitizer's in front of it).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

int logFile = -1;
std::atomic<bool> threadStarted{false};

using SetEnv = int (*)(const char *, const char *, int);
using UnsetEnv = int (*)(const char *);
using PutEnv = int (*)(char *);
using ClearEnv = int (*)();
using ThreadCreate = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

SetEnv nextSetEnv;
UnsetEnv nextUnsetEnv;
PutEnv nextPutEnv;
ClearEnv nextClearEnv;
ThreadCreate nextThreadCreate;

template <typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::once_flag started;

// On the first call of any of them, or when the library is loaded, whichever comes first: before
// the program's own code, with the environment still the one it was given.
void startOnce()
{
    nextSetEnv = next<SetEnv>("setenv");
    nextUnsetEnv = next<UnsetEnv>("unsetenv");
    nextPutEnv = next<PutEnv>("putenv");
    nextClearEnv = next<ClearEnv>("clearenv");
    nextThreadCreate = next<ThreadCreate>("pthread_create");
    if (const char *path = std::getenv("VERBLY_TEST_ENVIRONMENT_LOG"))
        logFile = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void start()
{
    std::call_once(started, startOnce);
}

__attribute__((constructor)) void load()
{
    start();
}

// One write() per line: lines of several threads never mix.
void note(const char *what, const char *name, size_t nameLength)
{
    start();
    if (logFile < 0)
        return;
    char line[512];
    const int length = std::snprintf(line, sizeof line, "%s%s%.*s\n", what, nameLength ? " " : "",
                                     int(nameLength), name ? name : "");
    if (length <= 0)
        return;
    const ssize_t written = ::write(logFile, line, std::min(size_t(length), sizeof line - 1));
    static_cast<void>(written);
}

void note(const char *what, const char *name)
{
    note(what, name, name ? std::strlen(name) : 0);
}

} // namespace

extern "C" {

int setenv(const char *name, const char *value, int overwrite) noexcept
{
    note("setenv", name);
    return nextSetEnv(name, value, overwrite);
}

int unsetenv(const char *name) noexcept
{
    note("unsetenv", name);
    return nextUnsetEnv(name);
}

int putenv(char *assignment) noexcept
{
    const char *equals = assignment ? std::strchr(assignment, '=') : nullptr;
    note("putenv", assignment, equals ? size_t(equals - assignment) : (assignment ? std::strlen(assignment) : 0));
    return nextPutEnv(assignment);
}

int clearenv() noexcept
{
    note("clearenv", nullptr);
    return nextClearEnv();
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *), void *argument) noexcept
{
    start();
    if (!threadStarted.exchange(true))
        note("thread", nullptr);
    return nextThreadCreate(thread, attributes, run, argument);
}

} // extern "C"
