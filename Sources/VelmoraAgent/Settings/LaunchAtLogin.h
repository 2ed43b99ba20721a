// Opening the program at login: an XDG autostart entry for the program itself, and the
// recognition of a systemd user unit that an installer has put in place instead.
//
// Nothing is cached: every call asks the file system again.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace LaunchAtLogin {

// Where the entry and the unit are looked for, and the program the entry starts.
struct Places {
    // $XDG_CONFIG_HOME, or ~/.config when that is unset, empty or relative.
    QString configHome;
    // Folders besides the user's own where an installer may have put the unit.
    QStringList systemUnitFolders;
    // The program the autostart entry starts.
    QString programPath;

    // The places of the running program.
    static Places current();
};

// "<configHome>/autostart/app.verbly.mac.desktop".
QString entryPath(const Places &places);
// The file name of the installer's unit: "app.verbly.agent.service".
QString unitFileName();

// True when an item named like the unit (a file, a link or a folder; its content is not read)
// exists in the user's systemd folder or in one of the system folders.
bool managedByInstaller(const Places &places = Places::current());

// True when the autostart entry is a readable regular file that neither hides itself nor
// switches itself off.
bool isEnabled(const Places &places = Places::current());

// Writes (wanted) or removes the autostart entry. Failures are not reported; the answer is
// isEnabled() read afterwards. A program path that execValue() refuses is never written, and
// asking to open such a program gives false, leaving an entry written earlier as it is.
bool set(bool wanted, const Places &places = Places::current());

// The Exec value that starts the program with VERBLY_LAUNCHED_AT_LOGIN=1, quoted and escaped
// for a desktop entry; nothing for a path that is empty or holds a control character.
std::optional<QString> execValue(const QString &programPath);

} // namespace LaunchAtLogin
