// The names under which the program presents and registers itself, its service and its version.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace AppIdentity {

inline const QString displayName = QStringLiteral("Verbly");
// The first letter of displayName.
inline const QString shortMonogram = QStringLiteral("V");
inline const QString bundleIdentifier = QStringLiteral("app.verbly.mac");
// The name of the support folder, and those of older versions of the product, oldest first.
inline const QString supportSuiteName = QStringLiteral("VerblyMac");
inline const QStringList legacySupportSuiteNames{QStringLiteral("NorveloMac"), QStringLiteral("VelmoraMac")};
inline const QString launchAgentLabel = QStringLiteral("app.verbly.agent");

// The base URL of the program's service: VERBLY_API_URL when it is set and parses as a URL
// (taken exactly as written), else the address built into the program. Read at every call.
QUrl apiBaseURL();
// The address built into the program: https, scheme and host only.
QUrl builtInApiBaseURL();

// The program's version, or "dev" when the build has none.
QString version();

} // namespace AppIdentity
