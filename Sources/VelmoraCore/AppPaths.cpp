#include "AppPaths.h"

#include "AppIdentity.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace AppPaths {
namespace {

constexpr QFileDevice::Permissions ownerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool fail(QString *error, const QString &message) {
    if (error)
        *error = message;
    return false;
}

// Creates a folder with its missing parents; the folder itself, when it is new, only for the user.
bool makeOwnerOnlyFolder(const QString &path, QString *error) {
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    if (info.exists())
        return fail(error, QStringLiteral("%1 exists and is not a folder").arg(path));
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent))
        return fail(error, QStringLiteral("cannot create the folder %1").arg(parent));
    if (!QDir().mkdir(path, ownerOnly) && !QFileInfo(path).isDir())
        return fail(error, QStringLiteral("cannot create the folder %1").arg(path));
    return true;
}

// Copies a folder with everything in it (symbolic links as links) to a path that does not exist.
bool copyTree(const QString &from, const QString &to, QString *error) {
    if (!QDir().mkdir(to, ownerOnly))
        return fail(error, QStringLiteral("cannot create the folder %1").arg(to));
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir source(from);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString target = to + QLatin1Char('/') + source.relativeFilePath(path);
        bool ok = true;
        if (info.isSymLink()) {
            // The link as written (a relative link stays relative).
            std::error_code code;
            std::filesystem::copy_symlink(QFile::encodeName(path).toStdString(),
                                          QFile::encodeName(target).toStdString(), code);
            ok = !code;
        } else if (info.isDir())
            ok = QDir().mkdir(target, info.permissions());
        else
            ok = QFile::copy(path, target);
        if (!ok)
            return fail(error, QStringLiteral("cannot copy %1 to %2").arg(path, target));
    }
    return true;
}

} // namespace

QString dataHome() {
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    return QDir::homePath() + QStringLiteral("/.local/share");
}

QString applicationSupportURL() {
    QString custom = qEnvironmentVariable("VERBLY_SUPPORT_DIR");
    if (custom.isEmpty())
        return dataHome() + QLatin1Char('/') + suiteName;
    // Used as given: a relative path is taken from the current folder, and nothing is resolved
    // ("..", links) or trimmed, except trailing slashes, which would otherwise make the folder
    // its own parent and double the slash in every path below it.
    if (!custom.startsWith(QLatin1Char('/'))) {
        QString current = QDir::currentPath();
        if (!current.endsWith(QLatin1Char('/')))
            current += QLatin1Char('/');
        custom.prepend(current);
    }
    while (custom.size() > 1 && custom.endsWith(QLatin1Char('/')))
        custom.chop(1);
    return custom;
}

namespace {

QString inSupportFolder(QLatin1StringView name) {
    QString folder = applicationSupportURL();
    if (!folder.endsWith(QLatin1Char('/'))) // only the root folder ends with one
        folder += QLatin1Char('/');
    return folder + name;
}

} // namespace

QString logsURL() {
    return inSupportFolder(QLatin1StringView("logs"));
}

QString stateURL() {
    return inSupportFolder(QLatin1StringView("state.json"));
}

QString sessionURL() {
    return inSupportFolder(QLatin1StringView("session.json"));
}

bool migrateLegacySupportDirectoryIfNeeded(QString *error) {
    const QString support = applicationSupportURL();
    if (QFileInfo(support).exists() || QFileInfo(support).isSymLink())
        return true;
    QString candidate;
    for (const QString &name : AppIdentity::legacySupportSuiteNames) {
        const QString path = dataHome() + QLatin1Char('/') + name;
        if (QFileInfo::exists(path)) {
            candidate = path;
            break;
        }
    }
    if (candidate.isEmpty())
        return true;

    const QString parent = QFileInfo(support).absolutePath();
    if (!QDir().mkpath(parent))
        return fail(error, QStringLiteral("cannot create the folder %1").arg(parent));
    if (std::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(support).constData()) == 0)
        return true;
    const int renameError = errno;
    if (renameError != EXDEV) {
        return fail(error, QStringLiteral("cannot move %1 to %2: %3")
                               .arg(candidate, support, QString::fromLocal8Bit(std::strerror(renameError))));
    }
    // Another file system: copy everything, and only then remove the old folder.
    if (!copyTree(candidate, support, error)) {
        QDir(support).removeRecursively();
        return false;
    }
    if (!QDir(candidate).removeRecursively())
        return fail(
            error,
            QStringLiteral("copied %1 to %2 but cannot remove the old folder").arg(candidate, support));
    return true;
}

bool ensureSupportDirectories(QString *error) {
    if (!migrateLegacySupportDirectoryIfNeeded(error))
        return false;
    return makeOwnerOnlyFolder(applicationSupportURL(), error) && makeOwnerOnlyFolder(logsURL(), error);
}

} // namespace AppPaths
