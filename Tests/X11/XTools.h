// What the window tests use to act on the X server from outside, as a person would: xdotool for
// keys and windows, and a picture of the whole screen.
#pragma once

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QString>
#include <QStringList>

namespace xtools {

// Runs xdotool and returns what it printed, trimmed.
inline QString xdotool(const QStringList &arguments)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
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

inline QString activeWindowName()
{
    return xdotool({QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")});
}

// Saves the whole screen under the build folder's screenshots.
inline void screenshot(const QString &name)
{
    QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
    QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/") + name);
}

} // namespace xtools
