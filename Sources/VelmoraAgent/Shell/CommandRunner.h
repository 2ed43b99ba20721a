// Runs an outside program without waiting for it: the answer comes later through `done`
// (true when the program ran and exited with status 0). Injected so that tests see the command.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

using CommandRunner =
    std::function<void(const QString &program, const QStringList &arguments, std::function<void(bool ok)> done)>;

// Starts the program with QProcess on the event loop; never blocks the caller. The program is
// found on PATH; its arguments are passed as they are, never through a shell.
CommandRunner defaultCommandRunner();
