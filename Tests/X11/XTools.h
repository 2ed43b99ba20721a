// What the window tests use to act on the X server from outside, as a person would: xdotool for
// keys and windows, and a picture of the whole screen.
#pragma once

#include <QDir>
#include <QGuiApplication>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QStringList>
#include <QWindow>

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

} // namespace xtools
