// What the window tests use to act on the X server from outside, as a person would: xdotool for
// keys and windows, and a picture of the whole screen.
#pragma once

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QTest>
#include <QStringList>
#include <QThread>
#include <QWindow>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/types.h>

namespace xtools {

// Runs a program and returns what it printed, trimmed.
inline QString run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

inline QString xdotool(const QStringList &arguments)
{
    return run(QStringLiteral("xdotool"), arguments);
}

inline QString activeWindow()
{
    return xdotool({QStringLiteral("getactivewindow")});
}

// The X id of the program's visible main window, or empty.
inline QString visibleMainWindow()
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QStringLiteral("^Verbly$")})
        .section(QLatin1Char('\n'), 0, 0);
}

// A window's client area on screen, as xwininfo reports it.
inline QRect windowRect(const QString &id)
{
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    QRect r;
    for (const QString &line : info.split(QLatin1Char('\n'))) {
        const int value = line.section(QLatin1Char(':'), 1).trimmed().toInt();
        if (line.contains(QLatin1String("Absolute upper-left X:")))
            r.moveLeft(value);
        else if (line.contains(QLatin1String("Absolute upper-left Y:")))
            r.moveTop(value);
        else if (line.contains(QLatin1String("Width:")))
            r.setWidth(value);
        else if (line.contains(QLatin1String("Height:")))
            r.setHeight(value);
    }
    return r;
}

// The numbers of a CARDINAL property as xprop prints them ("NAME(CARDINAL) = 1, 1, 22, 5").
inline QList<int> cardinals(const QStringList &xpropArguments)
{
    QList<int> numbers;
    const QString line = run(QStringLiteral("xprop"), xpropArguments);
    for (const QString &n : line.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        numbers.append(n.trimmed().toInt());
    return numbers;
}

// A window's frame on screen: its client area with the window manager's _NET_FRAME_EXTENTS.
inline QRect frameRect(const QString &id)
{
    const QList<int> e = cardinals({QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    const QRect client = windowRect(id);
    return e.size() == 4 ? client.adjusted(-e[0], -e[2], e[1], e[3]) : client;
}

// The work area of the first desktop, as the window manager publishes it (_NET_WORKAREA).
inline QRect workArea()
{
    const QList<int> a = cardinals({QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")});
    return a.size() >= 4 ? QRect(a[0], a[1], a[2], a[3]) : QRect();
}

inline QPoint clientPosition(const QString &id)
{
    return windowRect(id).topLeft();
}

inline QPoint clientPosition(WId id)
{
    return clientPosition(QString::number(id));
}

// The colour on screen at a global position.
inline QColor screenPixel(QPoint global)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixelColor(0, 0);
}

// A part of the screen as it shows now (global coordinates).
inline QImage screenArea(const QRect &area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Presses a key combination such as "ctrl+k" or "Return" in the focused window.
inline void key(const QString &keys)
{
    xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

// Types text into the focused window, one key at a time.
inline void type(const QString &text)
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

// Saves the whole screen under the build folder's screenshots.
inline void screenshot(const QString &name)
{
    QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
    QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/") + name);
}

// Saves a part of the screen (global coordinates) under the build folder's screenshots.
inline void screenshot(const QString &name, const QRect &area)
{
    QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
    screenArea(area).save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/") + name);
}

// The start of the pyatspi scripts that read this program as a screen reader would: the imports,
// walk(a) over a node and everything beneath it, and find(app_name, test), which waits for the
// program to show up on the bus with a node that passes test and returns that node, or None.
inline constexpr char atspiPrelude[] = R"PY(
import json, subprocess, sys, time
import gi
gi.require_version('Atspi', '2.0')
import pyatspi
def walk(a):
    yield a
    for i in range(a.childCount):
        c = a.getChildAtIndex(i)
        if c is not None:
            yield from walk(c)
def find(app_name, test):
    for _ in range(100):  # the program shows up on the bus shortly after it starts
        apps = [a for a in pyatspi.Registry.getDesktop(0) if a and a.name == app_name]
        node = next((n for a in apps for n in walk(a) if test(n)), None)
        if node is not None:
            return node
        time.sleep(0.1)
    return None
)PY";

// Starts python3 on atspiPrelude followed by script, with this program's name as its first
// argument and then arguments.
inline void startAtspiScript(QProcess &python, const char *script, const QStringList &arguments)
{
    python.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-c"), QString::fromUtf8(atspiPrelude) + QString::fromUtf8(script),
                             QCoreApplication::applicationName()} +
                     arguments);
}

// Runs a script as startAtspiScript does and waits (a minute at most) until it ends, this
// program's event loop answering meanwhile; its standard output, or nothing when it failed (its
// errors are then logged).
inline QByteArray atspiScriptOutput(const char *script, const QStringList &arguments)
{
    QProcess python;
    startAtspiScript(python, script, arguments);
    if (!QTest::qWaitFor([&python] { return python.state() == QProcess::NotRunning; }, 60000)) {
        python.kill();
        python.waitForFinished();
    }
    const QByteArray output = python.readAllStandardOutput();
    if (python.exitCode() != 0 || output.isEmpty()) {
        qWarning().noquote() << python.readAllStandardError();
        return {};
    }
    return output;
}

// Another X client: an xmessage window of its own process, for the focus to go to.
struct OtherClient {
    QProcess process;
    QString id;

    // Starts it, finds its window and gives it the focus; false when any of that did not happen.
    bool open()
    {
        process.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("othermsg"),
                                                    QStringLiteral("another program")});
        const bool found = QTest::qWaitFor(
            [this] {
                id = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
                              QStringLiteral("^othermsg$")})
                         .section(QLatin1Char('\n'), 0, 0);
                return !id.isEmpty();
            },
            10000);
        return found && focus();
    }

    // Gives it the focus again; true once it is the active window.
    bool focus()
    {
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
        return QTest::qWaitFor([this] { return activeWindow() == id; }, 10000);
    }

    ~OtherClient()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

// Another X client beneath the program's windows: xev in its own process, whose plain window
// reports every mouse button pressed on it.
struct ButtonWitness {
    QProcess process;
    QString id;
    QByteArray output;

    // Starts it with its frame at frame's place and size; true once its window shows.
    bool open(const QRect &frame)
    {
        // Line-buffered: xev writes its window's id only into its buffer.
        process.start(QStringLiteral("stdbuf"),
                      {QStringLiteral("-oL"), QStringLiteral("xev"), QStringLiteral("-geometry"), QStringLiteral("%1x%2+%3+%4")
                                                        .arg(frame.width())
                                                        .arg(frame.height())
                                                        .arg(frame.left())
                                                        .arg(frame.top()),
                       QStringLiteral("-event"), QStringLiteral("button"), QStringLiteral("-name"),
                       QStringLiteral("witness")});
        const bool started = QTest::qWaitFor(
            [this] {
                output += process.readAllStandardOutput();
                const auto match = QRegularExpression(QStringLiteral("Outer window is (0x[0-9a-f]+)"))
                                       .match(QString::fromLatin1(output));
                if (match.hasMatch())
                    id = QString::number(match.captured(1).toUInt(nullptr, 16));
                return !id.isEmpty();
            },
            10000);
        return started && QTest::qWaitFor(
                              [this] {
                                  return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id})
                                      .contains(QLatin1String("IsViewable"));
                              },
                              10000);
    }

    // Where on screen its window was pressed, in order.
    QList<QPoint> presses()
    {
        output += process.readAllStandardOutput();
        QList<QPoint> points;
        static const QRegularExpression press(QStringLiteral("ButtonPress event[^\\n]*\\n[^\\n]*root:\\((-?\\d+),(-?\\d+)\\)"));
        for (auto it = press.globalMatch(QString::fromLatin1(output)); it.hasNext();) {
            const auto match = it.next();
            points.append(QPoint(match.captured(1).toInt(), match.captured(2).toInt()));
        }
        return points;
    }

    ~ButtonWitness()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

// Clicks the first mouse button at a global position.
inline void clickAt(QPoint global)
{
    xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
             QStringLiteral("click"), QStringLiteral("1")});
}

// A grab of Ctrl+Shift+Space (with every lock variant) on a connection of the test's own, as
// another program holding the key would have it.
class KeyGrab {
public:
    KeyGrab() : m_c(xcb_connect(nullptr, nullptr)) {}
    ~KeyGrab()
    {
        release();
        xcb_disconnect(m_c);
    }
    // True when the server gave the key to us.
    bool grab()
    {
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_root = screen->root;
        m_keycode = spaceKeycode();
        bool ok = m_keycode != 0;
        for (quint16 lock : {quint16(0), quint16(XCB_MOD_MASK_LOCK), quint16(XCB_MOD_MASK_2),
                             quint16(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)}) {
            const quint16 mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | lock;
            xcb_generic_error_t *error = xcb_request_check(
                m_c, xcb_grab_key_checked(m_c, 1, m_root, mods, m_keycode, XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_ASYNC));
            if (error) {
                ok = false;
                std::free(error);
            } else {
                m_grabbed.append(mods);
            }
        }
        return ok;
    }
    void release()
    {
        for (quint16 mods : std::as_const(m_grabbed))
            xcb_ungrab_key(m_c, m_keycode, m_root, mods);
        m_grabbed.clear();
        xcb_flush(m_c);
    }

private:
    xcb_keycode_t spaceKeycode()
    {
        const xcb_setup_t *setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *map = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, quint8(count)), nullptr);
        if (!map)
            return 0;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
        xcb_keycode_t found = 0;
        for (int i = 0; i < count && !found; ++i) {
            if (syms[i * map->keysyms_per_keycode] == 0x20)
                found = xcb_keycode_t(setup->min_keycode + i);
        }
        std::free(map);
        return found;
    }
    xcb_connection_t *m_c;
    xcb_window_t m_root = 0;
    xcb_keycode_t m_keycode = 0;
    QList<quint16> m_grabbed;
};

// The built program, started with a service address that answers nothing; killed at the end
// when it still runs.
struct BuiltProgram {
    QProcess process;
    explicit BuiltProgram(const QStringList &arguments = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM")); // the program picks xcb itself
        env.insert(QStringLiteral("VERBLY_API_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(VERBLY_BINARY_PATH), arguments);
    }
    ~BuiltProgram()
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

// Xvfb with a screen of the given size and openbox for one test executable alone, started before
// its QApplication: DISPLAY is set to it (from -displayfd), and each is ended by its pid.
struct OwnDisplay {
    qint64 xvfb = 0;
    qint64 openbox = 0;
    QString dir = QDir::tempPath() + QStringLiteral("/verbly-display-") + QString::number(QCoreApplication::applicationPid());

    static bool waitFor(const std::function<bool()> &ready)
    {
        for (int i = 0; i < 400; ++i) {
            if (ready())
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    bool start(QSize size)
    {
        QDir().mkpath(dir);
        const QString displayFile = dir + QStringLiteral("/display");
        const QString xvfbCommand = QStringLiteral("exec Xvfb -displayfd 3 -screen 0 %1x%2x24 -nolisten tcp 3>\"$0\" 2>/dev/null")
                                        .arg(size.width())
                                        .arg(size.height());
        if (!QProcess::startDetached(QStringLiteral("sh"), {QStringLiteral("-c"), xvfbCommand, displayFile}, QString(), &xvfb))
            return false;
        QString display;
        if (!waitFor([&] {
                QFile f(displayFile);
                if (!f.open(QIODevice::ReadOnly))
                    return false;
                display = QString::fromUtf8(f.readAll()).trimmed();
                return !display.isEmpty();
            }))
            return false;
        qputenv("DISPLAY", (QStringLiteral(":") + display).toUtf8());
        if (!QProcess::startDetached(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}, QString(), &openbox))
            return false;
        return waitFor([] {
            return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
        });
    }
    ~OwnDisplay()
    {
        if (openbox > 0)
            ::kill(pid_t(openbox), SIGTERM);
        if (xvfb > 0)
            ::kill(pid_t(xvfb), SIGTERM);
        QDir(dir).removeRecursively();
    }
};

} // namespace xtools
