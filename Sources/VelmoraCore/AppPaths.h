// Where the program keeps its files. Every value is computed again at each call, so it follows
// the environment as it is at that moment. The "URL" functions return local file paths.
#pragma once

#include <QString>

namespace AppPaths {

inline const QString suiteName = QStringLiteral("VerblyMac");

// The folder under which the support folder and those of older versions lie by default:
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
QString dataHome();

// The support folder: VERBLY_SUPPORT_DIR when it is set and not empty (used as it is: no trimming,
// no "~" expansion, a relative path taken from the current folder), else dataHome() + "VerblyMac".
QString applicationSupportURL();
QString logsURL();
QString stateURL();
QString sessionURL();

// Moves the support folder of an older version into place when there is none yet ("NorveloMac"
// before "VelmoraMac", both under dataHome()), then creates the support folder and its "logs"
// folder (mode 0700 when created). Stops at the first failure, which *error then describes.
bool ensureSupportDirectories(QString *error = nullptr);

// The migration step alone; a move across file systems falls back to copy-then-remove.
bool migrateLegacySupportDirectoryIfNeeded(QString *error = nullptr);

} // namespace AppPaths
