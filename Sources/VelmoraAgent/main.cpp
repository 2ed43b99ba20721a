// The `verbly` program: one running instance per user, living in the tray.
#include "Shell/AppDelegate.h"
#include "Shell/LaunchContext.h"
#include "Shell/ProcessExit.h"
#include "Shell/SingleInstance.h"
#include "Shell/StartupTrace.h"
#include "Shell/UnixSignals.h"
#include "Theme/Fonts.h"

#include "AppPaths.h"
#include "StateStore.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fontconfig/fontconfig.h>
#include <malloc.h>

static int run(int argc, char *argv[])
{
    StartupTrace::mark("main");
    // The environment is settled before the first thread starts: setenv() and unsetenv() are
    // not safe while another thread reads the environment (fontconfig, the state's reading, Qt).
    // Wayland sessions run the program through XWayland: the global hot key and the window
    // activation need X11.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    const LaunchContext launch = LaunchContext::takeFromEnvironment();
    // Blocks from 256 KiB up (the state file's text, its encoded form at every save: megabytes
    // with a long history) are mapped on their own and go back to the system when freed. glibc
    // would otherwise raise this limit after the first such block is freed, and keep every later
    // one in a heap that does not shrink.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // While the program starts, heaps grow in steps of 32 MiB, so that the threads decoding the
    // state get room for huge pages (see ThreadHeap); untouched room costs no memory. The usual
    // step is back once the program has launched.
    mallopt(M_TOP_PAD, 32 << 20);
    // The state file is read and decoded while Qt starts; the controller's store takes the
    // reading (a later start that only hands over to the running program drops it), and logs
    // what decoding had to say. Neither thread started here makes a QObject or logs.
    const StateStore::ReadAhead stateReadAhead(AppPaths::stateURL());
    // fontconfig reads its configuration and its font caches meanwhile too; Qt's font database
    // asks for them when the first text is laid out.
    const std::jthread fontconfigInit([] { FcInit(); });

    QApplication app(argc, argv);
    StartupTrace::mark("application");
    // Qt's font database (every installed font, through fontconfig) fills on another thread as
    // well, and the fallback faces of the program's own font are looked up there; both are kept
    // for the whole process.
    const std::jthread fontsInit([] {
        QFontMetricsF(uiFont(14)).horizontalAdvance(QStringLiteral("Verbly \u65e5\u672c\u8a9e \u0e44\u0e17\u0e22"));
    });
    QApplication::setApplicationName(QStringLiteral("verbly"));
    QApplication::setDesktopFileName(QStringLiteral("app.verbly.mac"));
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments().mid(1);

    // Exit status of a later start: 0 when the running program took its arguments, 2 when they
    // were too long to hand over and it got a shortened hand-over, 1 when nothing was handed over.
    SingleInstance instance;
    switch (instance.start(arguments)) {
    case SingleInstance::Outcome::primary:
        break;
    case SingleInstance::Outcome::handedOver:
        return 0;
    case SingleInstance::Outcome::tooLong:
        std::fprintf(stderr, "verbly: %s\n", qUtf8Printable(instance.errorString()));
        return 2;
    case SingleInstance::Outcome::noAnswer:
        std::fprintf(stderr, "verbly: the program is running but does not answer (%s)\n",
                     qUtf8Printable(instance.errorString()));
        return 1;
    case SingleInstance::Outcome::failed:
        std::fprintf(stderr, "verbly: cannot start: %s\n", qUtf8Printable(instance.errorString()));
        return 1;
    }

    UnixSignals unixSignals;
    AppDelegate delegate(launch);
    // Told once the event loop runs: the account gets what the disk refused, then the loop ends.
    QObject::connect(&unixSignals, &UnixSignals::received, &delegate, &AppDelegate::endProgram);
    QObject::connect(&instance, &SingleInstance::received, &delegate, &AppDelegate::handleSecondStart);
    delegate.applicationDidFinishLaunching(arguments);
    StartupTrace::mark("launched");
    // Start-up is over: heaps grow in the usual steps again, and a moment later the memory that
    // start-up used and freed (much of it in huge pages) goes back to the system, on a worker.
    mallopt(M_TOP_PAD, 128 * 1024);
    QTimer::singleShot(std::chrono::seconds(2), &app,
                       [] { QThreadPool::globalInstance()->start([] { malloc_trim(0); }); });
    const int status = app.exec();
    // Ended (by a signal, the session's end or a quit) with changes the disk did not take, and
    // the user did not choose to lose them: say so to whoever started us.
    return status != 0 ? status : delegate.exitStatus();
}

int main(int argc, char *argv[])
{
    // Qt takes for its main thread the first thread that makes its per-thread data, and keeps it
    // while that thread lives; made here, before any other thread starts, it is this one's,
    // whatever a thread of the start-up (or of a library) makes of Qt's before the application
    // object exists.
    QThread::currentThread();
    // Every window, the controller and the application object are gone by the time run() returns.
    leaveProcess(run(argc, argv));
}
