// The tray and the hot key against real X clients: the icon in trayer with its badge and its
// menu, a login start without a tray host and with one coming late, the hot key held by another
// client, and the account check on each return from another client.
//
// The test runs on a display of its own (Xvfb and openbox, no tray host) so that each case can
// decide when trayer comes and goes.
#include "Fixtures.h"
#include "../App/ShellHarness.h"
#include "Shell/AppDelegate.h"
#include "Shell/ChatWindowController.h"
#include "Shell/StatusItemController.h"
#include "XTools.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtCore/private/qhooks_p.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include "Shell/ProcessExit.h"

using namespace Fixtures;

using namespace xtools;

namespace {

QString firstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

// The window that has the X input focus, whatever kind it is.
QString focusedWindow()
{
    return xdotool({QStringLiteral("getwindowfocus"), QStringLiteral("-f")});
}

// The window manager's own window, which it names on the root window (_NET_SUPPORTING_WM_CHECK).
QString windowManagerWindow()
{
    const QString line =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    const auto match = QRegularExpression(QStringLiteral("window id # (0x[0-9a-fA-F]+)")).match(line);
    return match.hasMatch() ? QString::number(match.captured(1).toUInt(nullptr, 16)) : QString();
}

// trayer on the test's display, ended by its pid.
struct Trayer {
    QProcess process;
    Trayer()
    {
        process.start(QStringLiteral("trayer"),
                      {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                       QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                       QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--height"),
                       QStringLiteral("48")});
    }
    ~Trayer()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
    static QString panel()
    {
        return firstLine(
            xdotool({QStringLiteral("search"), QStringLiteral("--classname"), QStringLiteral("^panel$")}));
    }
    // The window of this program's icon inside trayer's panel, or empty.
    static QString icon()
    {
        const QString p = panel();
        if (p.isEmpty())
            return {};
        const QString instance = QStringLiteral("(\"%1\"").arg(QCoreApplication::applicationName());
        // xwininfo writes WM_CLASS as ("instance" "class").
        const QString tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), p});
        for (const QString &line : tree.split(QLatin1Char('\n'))) {
            if (line.contains(instance, Qt::CaseInsensitive))
                return line.trimmed().section(QLatin1Char(' '), 0, 0);
        }
        return {};
    }
};

// Every QObject alive, kept through Qt's own hook on the making and the end of each QObject (the
// one debugging tools use), so that the event dispatcher can be asked for the timers of each,
// whoever holds them and whether or not they have a parent. Installed before the application
// object exists.
namespace LiveObjects {

std::mutex mutex;
std::unordered_set<QObject *> objects;
QHooks::AddQObjectCallback nextAdd = nullptr;
QHooks::RemoveQObjectCallback nextRemove = nullptr;

void added(QObject *object)
{
    {
        const std::lock_guard lock(mutex);
        objects.insert(object);
    }
    if (nextAdd)
        nextAdd(object);
}

void removed(QObject *object)
{
    {
        const std::lock_guard lock(mutex);
        objects.erase(object);
    }
    if (nextRemove)
        nextRemove(object);
}

bool install()
{
    if (qtHookData[QHooks::HookDataVersion] < 1)
        return false;
    nextAdd = reinterpret_cast<QHooks::AddQObjectCallback>(qtHookData[QHooks::AddQObject]);
    nextRemove = reinterpret_cast<QHooks::RemoveQObjectCallback>(qtHookData[QHooks::RemoveQObject]);
    qtHookData[QHooks::AddQObject] = reinterpret_cast<quintptr>(&added);
    qtHookData[QHooks::RemoveQObject] = reinterpret_cast<quintptr>(&removed);
    return true;
}

// The timers running on the GUI thread that fire sooner than every `limit` (repeating or not),
// as "class name: interval ms". Qt's pixmap cache is left out: after pixmaps were drawn it ages
// them every 30 s and stops at the first round that frees nothing, which a hidden window that
// draws nothing reaches after a round or two.
QStringList timersShorterThan(std::chrono::milliseconds limit)
{
    QThread *gui = QCoreApplication::instance()->thread();
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(gui);
    QStringList found;
    // Held throughout: an object of another thread cannot end while its thread is asked for.
    const std::lock_guard lock(mutex);
    for (QObject *object : objects) {
        if (object->thread() != gui || qstrcmp(object->metaObject()->className(), "QPMCache") == 0)
            continue;
        for (const QAbstractEventDispatcher::TimerInfo &timer : dispatcher->registeredTimers(object)) {
            if (timer.interval < limit.count())
                found.append(QStringLiteral("%1 %2: %3 ms")
                                 .arg(QString::fromLatin1(object->metaObject()->className()), object->objectName())
                                 .arg(timer.interval));
        }
    }
    return found;
}

} // namespace LiveObjects

// The built program on the test's display, signed out, in its own support folder.
struct Program {
    QProcess process;
    QTemporaryDir support;
    Program()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("VERBLY_API_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), support.path());
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(VERBLY_BINARY_PATH), {});
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool endsWithin(int ms)
    {
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
    }
};

ChatMessage reply(const QString &id, const QString &botId, const QString &text, qint64 at)
{
    return message(id, botId, text, at, MessageRole::assistant);
}

int accountChecks(ShellHarness &h)
{
    return int(h.service.requests("GET", QStringLiteral("/v1/account")).size());
}

} // namespace

class ShellTrayTest : public QObject {
    Q_OBJECT
private slots:
    void theIconShowsTheBadgeAndALeftClickOpensTheMenu()
    {
        Trayer trayer;
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"))},
                               {reply(QStringLiteral("m1"), QStringLiteral("a"), QStringLiteral("Hola"), 1000),
                                reply(QStringLiteral("m2"), QStringLiteral("b"), QStringLiteral("Hej"), 2000),
                                reply(QStringLiteral("m3"), QStringLiteral("b"), QStringLiteral("Då"), 3000)}));
        h.options.trayAvailable = {};
        AppController &c = h.make(false);
        c.start(false);
        QCOMPARE(c.statusItem()->unread(), 3);
        QString icon;
        QTRY_VERIFY_WITH_TIMEOUT(!(icon = Trayer::icon()).isEmpty(), 20000);
        const QRect at = windowRect(icon);
        QVERIFY2(at.width() > 0 && at.height() > 0, qPrintable(icon));
        QTest::qWait(300); // the icon paints itself once embedded
        screenshot(QStringLiteral("shell-tray-badge.png"));

        // Hide the window so that the menu is the only visible window of ours but the icon.
        const QString windowId = QString::number(mainWindowOf(c)->winId());
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), windowId, 10000);
        mainWindowOf(c)->hide();
        // The window manager moves the focus away from the hidden window on its own time, and Qt
        // takes the program out of the active state a moment after it hears so; a menu opened
        // before that would lose it then. With nothing else to focus, the window manager gives
        // the focus to its own window.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeWindow(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(focusedWindow(), windowManagerWindow(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationInactive, 5000);
        QMenu *menu = c.statusItem()->menu();
        QVERIFY(!menu->isVisible());
        xdotool({QStringLiteral("mousemove"), QString::number(at.center().x()), QString::number(at.center().y()),
                 QStringLiteral("click"), QStringLiteral("1")});
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 10000);
        // The X server sees it too: a visible window of ours besides the icon (the menu).
        const QString name = QStringLiteral("^%1$").arg(QCoreApplication::applicationName());
        QTRY_VERIFY_WITH_TIMEOUT(!xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                           QStringLiteral("--classname"), name})
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                      .filter(QRegularExpression(QStringLiteral("^(?!%1$)").arg(icon)))
                                      .isEmpty(),
                                 10000);
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QTest::qWait(300); // painted before the picture is taken
        QVERIFY(menu->isVisible()); // it stays open after the click's release
        screenshot(QStringLiteral("shell-tray-menu.png"));
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 5000);
        QVERIFY(!mainWindowOf(c)->isVisible()); // a left click is no "Open Verbly"
    }

    void aLoginStartWithoutATrayHostShowsTheWindowAfterTheWait()
    {
        QTRY_VERIFY_WITH_TIMEOUT(Trayer::panel().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.options.trayAvailable = {};
        h.options.timings.trayWait = std::chrono::milliseconds(1500);
        AppController &c = h.make(true);
        QSignalSpy decided(&c, &AppController::firstWindowDecided);
        c.start(true);
        QVERIFY(decided.isEmpty());
        QVERIFY(visibleMainWindow().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(decided.size(), 1, 20000);
        QCOMPARE(decided.first().first().toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), visibleMainWindow(), 10000);
    }

    void aLoginStartStaysHiddenWhenTrayerComesASecondLate()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.options.trayAvailable = {};
        h.options.timings.trayWait = std::chrono::seconds(15); // a loaded machine starts trayer slowly
        h.options.timings.trayPoll = std::chrono::milliseconds(100);
        AppController &c = h.make(true);
        QSignalSpy decided(&c, &AppController::firstWindowDecided);
        std::unique_ptr<Trayer> trayer;
        QTimer::singleShot(1000, [&trayer] { trayer = std::make_unique<Trayer>(); });
        c.start(true);
        QTRY_COMPARE_WITH_TIMEOUT(decided.size(), 1, 30000);
        QCOMPARE(decided.first().first().toBool(), false);
        QVERIFY(trayer);
        QVERIFY(!mainWindowOf(c)->isVisible());
        QVERIFY(visibleMainWindow().isEmpty());
        // The late host gets the icon: shown at the start with no host, it is made again when one
        // announces itself.
        QTRY_VERIFY_WITH_TIMEOUT(!Trayer::icon().isEmpty(), 20000);
    }

    void aHiddenWindowLeavesTheProgramAsleep_data()
    {
        QTest::addColumn<bool>("host");
        QTest::newRow("in the tray") << true;
        // Nothing waits for a host to come either.
        QTest::newRow("without a tray host") << false;
    }
    void aHiddenWindowLeavesTheProgramAsleep()
    {
        QFETCH(bool, host);
        std::unique_ptr<Trayer> trayer;
        if (host) {
            trayer = std::make_unique<Trayer>();
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(Trayer::panel().isEmpty(), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        }
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        // The real intervals: scaled down, the hourly and minutely ones would tick in the test.
        // Only the start's first upload goes without its wait of seconds.
        h.options.timings = Timings{};
        h.options.timings.uploadDebounce = std::chrono::milliseconds(100);
        h.options.trayAvailable = {};
        AppController &c = h.make(true);
        c.start(false);
        if (host)
            QTRY_VERIFY_WITH_TIMEOUT(!Trayer::icon().isEmpty(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(c)->isVisible(), 10000);
        mainWindowOf(c)->hide();
        // Once what the start and the hiding set off (the first sync, the account check, saving)
        // has come to rest, the program wakes at most once a minute: no timer of the GUI thread,
        // repeating or waiting to fire, has an interval under a minute. A timer that keeps running
        // (a poll), or that is started again whenever it fires, never leaves the list; a request
        // under way keeps its time-out there until it ends.
        const auto wakers = [] { return LiveObjects::timersShorterThan(std::chrono::minutes(1)); };
        {
            // The list sees a timer without a parent, as the program holds some of its own.
            QTimer probe;
            probe.setObjectName(QStringLiteral("probe"));
            probe.start(std::chrono::seconds(59));
            QVERIFY2(wakers().contains(QStringLiteral("QTimer probe: 59000 ms")),
                     qPrintable(wakers().join(QStringLiteral(", "))));
        }
        // At rest: none, and still none once everything queued has been handled (a queued call
        // may start the next request or timer).
        const auto atRest = [&wakers] {
            if (!wakers().isEmpty())
                return false;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            return wakers().isEmpty();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(atRest(), qPrintable(wakers().join(QStringLiteral(", "))), 20000);
    }

    void theProgramStartsSilentlyWhenTheHotKeyIsHeldElsewhere()
    {
        {
            KeyGrab other;
            QVERIFY(other.grab());
            Program program;
            QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 30000);
            const QString id = visibleMainWindow();
            QVERIFY(program.process.state() == QProcess::Running);
            // Silently: the main window and nothing else (no message box).
            QTest::qWait(500);
            QCOMPARE(xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                              QString::number(program.process.processId()), QStringLiteral("--name"),
                              QStringLiteral(".")}),
                     id);
            // The key stays the other client's: no window comes forward for it.
            QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 10000);
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")});
            QTRY_VERIFY_WITH_TIMEOUT(visibleMainWindow().isEmpty(), 5000);
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
            QTest::qWait(500);
            QVERIFY(visibleMainWindow().isEmpty());
            ::kill(pid_t(program.process.processId()), SIGTERM);
            QVERIFY(program.endsWithin(20000));
            QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.process.exitCode(), 0);
        }
        // Free: the program takes the key while it runs and gives it back when it quits.
        Program program;
        QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 30000);
        const QString id = visibleMainWindow();
        {
            KeyGrab other;
            QTRY_VERIFY_WITH_TIMEOUT(!other.grab(), 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 10000);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")});
        QVERIFY(program.endsWithin(20000));
        QCOMPARE(program.process.exitCode(), 0);
        KeyGrab after;
        QVERIFY(after.grab());
    }

    void eachReturnFromAnotherClientChecksTheAccountOnce()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.options.timings.refreshInterval = std::chrono::minutes(30);
        h.options.timings.activationSettle = std::chrono::milliseconds(300);
        AppDelegate delegate(LaunchContext{}, h.options);
        h.make(true); // signs the fake account in for the delegate's controller to find
        h.controller.reset();
        delegate.applicationDidFinishLaunching();
        QWidget *window = mainWindowOf(*delegate.controller());
        QVERIFY(QTest::qWaitForWindowActive(window, 20000));
        const QString id = QString::number(window->winId());
        // The start checks the account once, and the window's activation once more when it is
        // the user's first coming to the program. (Qt can still hold the application active,
        // with no window of it focused, from an earlier case whose windows are gone; the
        // activation then changes no state and is no coming.)
        const int startChecks = delegate.isAway() ? 1 : 2;
        QTRY_COMPARE_WITH_TIMEOUT(accountChecks(h), startChecks, 10000);
        int checks = accountChecks(h);

        OtherClient other;
        QVERIFY(other.open());
        for (int round = 0; round < 3; ++round) {
            // Away: the window manager reports the other client active, the program hears that
            // it is no longer active, and it counts the user as gone once its settle has passed,
            // however long that takes on a busy computer.
            QVERIFY(other.focus());
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationInactive, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(delegate.isAway(), 10000);
            // Back: the window manager reports the program's window active again.
            xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
            QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationActive, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(accountChecks(h), checks + 1, 10000);
            QTest::qWait(500);
            QCOMPARE(accountChecks(h), checks + 1);
            checks = accountChecks(h);
        }

        // Focus moving to another window of the program and back is no return: the window
        // manager reports each of the two active in turn, and no check follows.
        QWidget second;
        second.setWindowTitle(QStringLiteral("second"));
        second.resize(200, 100);
        second.show();
        QVERIFY(QTest::qWaitForWindowActive(&second, 10000));
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), QString::number(second.winId()), 10000);
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationActive, 10000);
        QTest::qWait(1000);
        QCOMPARE(accountChecks(h), checks);
        other.process.kill();
        other.process.waitForFinished();
    }

private:
    static QWidget *mainWindowOf(AppController &c) { return c.windowController()->window(); }
};


static int run(int argc, char **argv)
{
    if (!LiveObjects::install()) {
        fprintf(stderr, "Qt's QObject hooks are missing\n");
        return 1;
    }
    OwnDisplay display;
    if (!display.start(QSize(1920, 1080))) {
        fprintf(stderr, "could not start Xvfb and openbox\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    ShellTrayTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

int main(int argc, char **argv)
{
    leaveProcess(run(argc, argv));
}

#include "tst_shelltray.moc"
